import { mount } from './shell/routes';

void mount(document.getElementById('app')!);
