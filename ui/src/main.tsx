import { render } from 'preact';

function App() {
  return <main class="shell">Halvane</main>;
}

render(<App />, document.getElementById('app')!);
