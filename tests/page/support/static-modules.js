// Loaded with --import: has the page's modules read as ES modules (see static-hooks.js).
import { register } from 'node:module';

register('./static-hooks.js', import.meta.url);
