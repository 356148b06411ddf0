// The built koch on port 3000, seen through headless Chromium: the greeting
// page with its picture, and the Koch curve opened on its own.
//
// Environment:
//   KOCH_PROGRAM     the koch to start (required)
//   KOCH_PICTURE     the neve.png that koch serves at /pluto (required)
//   KOCH_SCREENSHOT  where to save a screenshot of /pippo (required)
//   KOCH_NODE_DEPS   the folder whose node_modules holds playwright-core
//                    (default: this file's folder)
//   CHROMIUM         the browser to drive (default: chromium on PATH)

import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { accessSync, constants, mkdirSync, readFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const require = createRequire(path.join(process.env.KOCH_NODE_DEPS ?? here, 'package.json'));
const { chromium } = require('playwright-core');

// Chromium resolves localhost by itself. Node asks the system, which knows
// the name only from /etc/hosts (a bare chroot has none), so koch's start
// is awaited at the loopback address.
const base = 'http://localhost:3000';
const probe = 'http://127.0.0.1:3000/pippo';

function required(name) {
  const v = process.env[name];
  if (!v) throw new Error(`set ${name}`);
  return v;
}

function findOnPath(name) {
  for (const dir of (process.env.PATH ?? '').split(path.delimiter)) {
    if (!dir) continue;
    const p = path.join(dir, name);
    try {
      accessSync(p, constants.X_OK);
      return p;
    } catch {
      // not in this folder
    }
  }
  throw new Error(`${name} is not on PATH; set CHROMIUM to the browser's path`);
}

// Width and height from the IHDR chunk, which follows the 8-byte signature:
// length (4) "IHDR" (4) width (4, big-endian) height (4, big-endian) ...
function pngSize(file) {
  const b = readFileSync(file);
  const signature = Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]);
  assert.ok(b.subarray(0, 8).equals(signature), `${file}: not a PNG`);
  assert.equal(b.toString('latin1', 12, 16), 'IHDR', `${file}: IHDR is not first`);
  return { width: b.readUInt32BE(16), height: b.readUInt32BE(20) };
}

let koch;
let kochExit = null;
let browser;

// Starts koch and waits until /pippo answers. Fails when koch ends first,
// which is what it does when something else holds the port.
async function startKoch(program) {
  koch = spawn(program, [], { stdio: ['ignore', 'pipe', 'pipe'] });
  let err = '';
  koch.stderr.on('data', (d) => { err += d; });
  koch.stdout.resume();
  koch.on('exit', (code, signal) => { kochExit = { code, signal }; });
  for (let i = 0; i < 500; ++i) {
    if (kochExit) throw new Error(`koch ended (${JSON.stringify(kochExit)}): ${err}`);
    try {
      const r = await fetch(probe);
      await r.arrayBuffer();
      if (r.ok && !kochExit) return;
    } catch {
      // not listening yet
    }
    await new Promise((resolve) => setTimeout(resolve, 10));
  }
  throw new Error('koch did not answer on port 3000');
}

before(async () => {
  await startKoch(required('KOCH_PROGRAM'));
  const executablePath = process.env.CHROMIUM || findOnPath('chromium');
  // Playwright gives the browser a fresh profile of its own. Chromium
  // refuses to start as root with its sandbox on.
  browser = await chromium.launch({
    executablePath,
    headless: true,
    chromiumSandbox: process.getuid?.() !== 0,
    args: [
      '--disable-gpu',
      '--disable-quic',
      '--no-first-run',
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync',
    ],
  });
});

after(async () => {
  await browser?.close();
  if (koch && !kochExit) koch.kill('SIGTERM');
});

test('/pippo shows the title, the heading and the whole stored picture', async () => {
  const page = await browser.newPage({ viewport: { width: 1000, height: 900 } });
  const pictureRequests = [];
  page.on('requestfinished', (req) => {
    if (new URL(req.url()).pathname === '/pluto') pictureRequests.push(req);
  });
  const reply = await page.goto(`${base}/pippo`, { waitUntil: 'load' });
  assert.equal(reply.status(), 200);
  assert.equal(reply.headers()['content-type'], 'text/html; charset=utf-8');

  assert.equal(await page.title(), 'Pagina pippo');
  const headings = await page.locator('h1').allTextContents();
  assert.deepEqual(headings, ['Pippo']);
  assert.match(await page.locator('body').innerText(), /Questo è un altro paragrafo/);

  const img = await page.locator('img').evaluateAll((all) => all.map((i) => ({
    path: new URL(i.src).pathname,
    complete: i.complete,
    width: i.naturalWidth,
    height: i.naturalHeight,
  })));
  assert.equal(img.length, 1);
  assert.equal(img[0].path, '/pluto');
  assert.ok(img[0].complete && img[0].width > 0, `picture not loaded: ${JSON.stringify(img[0])}`);
  assert.deepEqual({ width: img[0].width, height: img[0].height },
    pngSize(required('KOCH_PICTURE')));

  assert.equal(pictureRequests.length, 1);
  const pictureReply = await pictureRequests[0].response();
  assert.equal(pictureReply.status(), 200);
  assert.equal(pictureReply.headers()['content-type'], 'image/png');

  const shot = required('KOCH_SCREENSHOT');
  mkdirSync(path.dirname(shot), { recursive: true });
  await page.screenshot({ path: shot, fullPage: true });
  await page.close();
});

test('/koch.png is black on the curve and transparent elsewhere', async () => {
  const page = await browser.newPage();
  const reply = await page.goto(`${base}/koch.png`, { waitUntil: 'load' });
  assert.equal(reply.status(), 200);
  assert.equal(reply.headers()['content-type'], 'image/png');

  // The picture as the browser decoded it, read back through a canvas.
  const seen = await page.evaluate(async () => {
    const img = new Image();
    img.src = location.href;
    await img.decode();
    const c = document.createElement('canvas');
    c.width = img.naturalWidth;
    c.height = img.naturalHeight;
    const g = c.getContext('2d', { willReadFrequently: true });
    g.drawImage(img, 0, 0);
    const d = g.getImageData(0, 0, c.width, c.height).data;
    const at = (x, y) => Array.from(d.subarray(4 * (y * c.width + x), 4 * (y * c.width + x) + 4));
    let black = 0;
    let other = 0;
    const box = { x0: c.width, y0: c.height, x1: -1, y1: -1 };
    for (let y = 0; y < c.height; ++y) {
      for (let x = 0; x < c.width; ++x) {
        const i = 4 * (y * c.width + x);
        if (d[i] === 0 && d[i + 1] === 0 && d[i + 2] === 0 && d[i + 3] === 255) {
          ++black;
          box.x0 = Math.min(box.x0, x);
          box.y0 = Math.min(box.y0, y);
          box.x1 = Math.max(box.x1, x);
          box.y1 = Math.max(box.y1, y);
        } else if (d[i + 3] !== 0) {
          ++other;
        }
      }
    }
    return {
      width: c.width,
      height: c.height,
      black,
      other,
      box,
      points: {
        start: at(250, 450),
        lastPlotted: at(250, 127),
        bumpTip: at(156, 288),
        end: at(250, 126),
        topLeft: at(0, 0),
        bottomRight: at(499, 499),
        right: at(400, 300),
      },
    };
  });

  assert.equal(seen.width, 500);
  assert.equal(seen.height, 500);
  const black = [0, 0, 0, 255];
  assert.deepEqual(seen.points.start, black);
  assert.deepEqual(seen.points.lastPlotted, black);
  assert.deepEqual(seen.points.bumpTip, black);
  for (const p of ['end', 'topLeft', 'bottomRight', 'right']) {
    assert.equal(seen.points[p][3], 0, `${p} is not transparent: ${seen.points[p]}`);
  }
  // Every pixel is either on the curve or fully transparent.
  assert.equal(seen.other, 0);
  assert.equal(seen.black, 979);
  assert.deepEqual(seen.box, { x0: 156, y0: 127, x1: 250, y1: 450 });
  await page.close();
});
