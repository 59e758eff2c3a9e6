import './index.css';
import { h, render } from 'preact';
import { Root } from './app.js';

render(h(Root, null), document.getElementById('root'));
