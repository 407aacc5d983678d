describe('interface toolchain', () => {
  it('runs under jsdom', () => {
    expect(typeof document.createElement('div')).toBe('object');
  });
});
