import './player/console_ring_start';
import { mount } from './shell/routes';

void mount(document.getElementById('app')!);
