// Bundles the browser script (our module with Chart.js) and the style sheet, each with its source
// map, and copies the site icon beside them. The output folder is the first argument (the build
// passes its own), or public/ of the working tree, which `hitloom server --dev` serves:
// `npm run build` from the repository root.
import { build } from 'esbuild';
import { copyFileSync, mkdirSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';

const root = join(dirname(fileURLToPath(import.meta.url)), '..');
const out = process.argv[2] ? process.argv[2] : join(root, 'public');
mkdirSync(out, { recursive: true });

const common = { bundle: true, minify: true, sourcemap: true, logLevel: 'warning', legalComments: 'none' };

await build({
  ...common,
  entryPoints: [join(root, 'assets/js/main.js')],
  outfile: join(out, 'main.js'),
  format: 'iife',
  target: ['es2019'],
});

await build({
  ...common,
  entryPoints: [join(root, 'assets/css/styles.css')],
  outfile: join(out, 'styles.css'),
});

copyFileSync(join(root, 'assets/favicon.ico'), join(out, 'favicon.ico'));
