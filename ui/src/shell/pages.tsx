// The veil page and the error page of the shell.
import { useEffect } from 'preact/hooks';
import { listen } from '../native';

export function VeilPage() {
  useEffect(() => {
    const root = document.documentElement;
    root.classList.add('veil-page');
    return listen<string>('veil-color', (color) => {
      root.style.background = color;
      document.body.style.background = color;
    });
  }, []);
  return <div class="veil" />;
}

export function ErrorPage({ status, message }: { status: number | string; message: string }) {
  return (
    <div class="error-page">
      <h1>{status}</h1>
      <p>{message}</p>
    </div>
  );
}
