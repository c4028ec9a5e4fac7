// What the browser tests share: the settings CTest passes, and Debian's
// chromium started headless with software WebGL, through playwright-core.
import { createRequire } from 'node:module';
import fs from 'node:fs';
import path from 'node:path';

export const required = (name) => {
  const value = process.env[name];
  if (!value) throw new Error(`${name} is not set: run this through ctest`);
  return value;
};

// The page's npm packages (playwright-core, gltf-validator), from the
// node_modules that scripts/install-deps fills.
export const requirePackage =
    createRequire(path.join(required('GHOSTING_HOST_NODE_MODULES'), 'index.js'));

function chromiumPath() {
  if (process.env.KEPMRL_CHROMIUM) return process.env.KEPMRL_CHROMIUM;
  for (const dir of (process.env.PATH || '').split(':'))
    for (const name of ['chromium', 'chromium-browser'])
      if (dir && fs.existsSync(path.join(dir, name))) return path.join(dir, name);
  throw new Error('chromium is not installed: scripts/install-deps installs Debian\'s');
}

export function launchChromium() {
  const { chromium } = requirePackage('playwright-core');
  return chromium.launch({
    executablePath: chromiumPath(),
    headless: true,
    // Without a GPU, software WebGL has to be asked for.
    args: ['--use-angle=swiftshader', '--enable-unsafe-swiftshader', '--disable-background-networking',
      '--disable-component-update'],
  });
}
