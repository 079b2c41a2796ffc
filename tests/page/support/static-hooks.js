// The browser takes pusher/static/*.js as ES modules from their script tags, but no
// package.json there says so, and Node before 20.10 reads such files as CommonJS.
import { readFile } from 'node:fs/promises';

const staticDir = new URL('../../../pusher/static/', import.meta.url).href;

export async function load(url, context, nextLoad) {
  if (!url.startsWith(staticDir) || !url.endsWith('.js')) return nextLoad(url, context);
  return { format: 'module', source: await readFile(new URL(url)), shortCircuit: true };
}
