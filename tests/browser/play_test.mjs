// kavel --ts streams played by JSMpeg (its WebAssembly decoder, as a web page
// uses it) in headless chromium: every picture the player decodes, in display
// order, is compared plane by plane with ffmpeg's decode of the same stream
// (which the suite shows is our reconstruction), allowing for JSMpeg's known
// faults; the streams cover I, P and B pictures over several groups.
// Usage: node play_test.mjs --kavel PATH --frames-tool PATH --samples DIR --work DIR --chromium PATH
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import puppeteer from 'puppeteer-core';

const here = path.dirname(fileURLToPath(import.meta.url));
const settings = {};
for (let at = 2; at + 1 < process.argv.length; at += 2) settings[process.argv[at].replace(/^--/, '')] = process.argv[at + 1];
for (const name of ['kavel', 'frames-tool', 'samples', 'work', 'chromium']) {
  if (!settings[name]) throw new Error(`play_test.mjs: --${name} is missing`);
}
for (const name of ['kavel', 'frames-tool', 'samples', 'work']) settings[name] = path.resolve(settings[name]);
const work = settings.work;
fs.rmSync(work, { recursive: true, force: true });
fs.mkdirSync(work, { recursive: true });

// Three groups each: the 12-picture I/P/B scheme at fixed quantizers and
// under a bit rate with the rate-aware decisions (a slice per row, so that
// JSMpeg's slice-end fault strikes), and the web preset (I and P pictures
// under a bit rate).
const cases = [
  { name: 'ibbp', options: ['--ts', path.join(settings.samples, 'ibbp.ctl')], types: 'IPB' },
  { name: 'web', options: ['--preset=web'], types: 'IP' },
  // with Layer II audio beside the video: the demuxer must pass over its packets
  { name: 'web_audio', options: ['--preset=web', '--audio=tone.wav'], types: 'IP' },
  { name: 'ibbp_rate', options: ['--ts', '-b1150', '-m2', path.join(settings.samples, 'ibbp.ctl')], types: 'IPB' },
];
// Every picture must be this close to ffmpeg's, plane by plane (leaving out
// the macroblocks of JSMpeg's slice-end fault), and closer to its own picture
// than to the pictures shown before and after it.
const least_psnr = 40;

function run(program, args) {
  return execFileSync(program, args, { cwd: work, stdio: ['ignore', 'pipe', 'pipe'], maxBuffer: 1 << 30 });
}

// PSNR of two planes of the given width, leaving out the macroblocks listed
// ("row,column", a macroblock being 16 >> shift pels wide).
function psnr(a, b, width = 0, shift = 0, left_out = new Set()) {
  let sum = 0, pels = 0;
  const size = 16 >> shift;
  for (let i = 0; i < a.length; i++) {
    if (left_out.size) {
      const x = i % width, y = (i - x) / width;
      if (left_out.has(`${Math.floor(y / size)},${Math.floor(x / size)}`)) continue;
    }
    sum += (a[i] - b[i]) ** 2;
    pels++;
  }
  return sum === 0 ? Infinity : 10 * Math.log10((255 * 255 * pels) / sum);
}

// ffmpeg's decode as planes per picture, display order, and each picture's type.
function reference(stream) {
  const raw = run('ffmpeg', ['-nostdin', '-v', 'error', '-err_detect', 'explode', '-i', stream,
                             '-f', 'rawvideo', '-pix_fmt', 'yuv420p', '-']);
  const probe = JSON.parse(run('ffprobe', ['-v', 'error', '-select_streams', 'v', '-show_entries',
                                           'stream=width,height:frame=pict_type', '-of', 'json', stream]));
  const { width, height } = probe.streams[0];
  const size = width * height, chroma = size / 4, picture = size + 2 * chroma;
  const pictures = [];
  for (let at = 0; at + picture <= raw.length; at += picture) {
    pictures.push({ y: raw.subarray(at, at + size), cb: raw.subarray(at + size, at + size + chroma),
                    cr: raw.subarray(at + size + chroma, at + picture) });
  }
  const video = run('ffmpeg', ['-nostdin', '-v', 'error', '-i', stream, '-c', 'copy', '-f', 'mpeg1video', '-']);
  return { width, height, pictures, types: probe.frames.map((frame) => frame.pict_type),
           risky: risky_slice_ends(video, (width + 15) >> 4, (height + 15) >> 4) };
}

// For each picture in coding order, the macroblocks ("row,column") that end a
// slice of a P picture whose data ends less than two bits before the next
// start code. JSMpeg 7.0.0 decodes such a macroblock wrongly when it is coded
// without coefficients (streams of ffmpeg's mpeg1video too); a failure names
// them, to tell that fault of the player's from ours.
function risky_slice_ends(video, mb_width, mb_height) {
  const starts = [];
  for (let i = 0; i + 3 < video.length; i++) {
    if (video[i] === 0 && video[i + 1] === 0 && video[i + 2] === 1) { starts.push(i); i += 2; }
  }
  const is_slice = (s) => s < starts.length && video[starts[s] + 3] >= 1 && video[starts[s] + 3] <= 0xAF;
  const risky = [];
  let type = 0;
  for (let s = 0; s < starts.length; s++) {
    const at = starts[s];
    if (video[at + 3] === 0) { type = (video[at + 5] >> 3) & 7; risky.push(new Set()); continue; }
    if (!is_slice(s) || type !== 2) continue;
    const next = s + 1 < starts.length ? starts[s + 1] : video.length;
    let zeros = 0;
    if (video[next - 1] === 0) zeros = 8;
    else for (let byte = video[next - 1]; (byte & 1) === 0; byte >>= 1) zeros++;
    const next_row = is_slice(s + 1) ? video[starts[s + 1] + 3] - 1 : mb_height;
    if (zeros <= 1) risky[risky.length - 1].add(`${next_row - 1},${mb_width - 1}`);
  }
  return risky;
}

// The macroblocks ("row,column") of a luminance plane more than 32 apart.
function wrong_macroblocks(a, b, width, height) {
  const wrong = new Set();
  for (let y = 0; y < height; y++) {
    for (let x = 0; x < width; x++) {
      if (Math.abs(a[y * width + x] - b[y * width + x]) > 32) wrong.add(`${y >> 4},${x >> 4}`);
    }
  }
  return wrong;
}

function serve() {
  const files = {
    '/play.html': [path.join(here, 'play.html'), 'text/html'],
    '/jsmpeg-player.umd.min.js': [path.join(here, 'node_modules/@cycjimmy/jsmpeg-player/dist/jsmpeg-player.umd.min.js'),
                                  'text/javascript'],
  };
  for (const c of cases) files[`/${c.name}.ts`] = [path.join(work, `${c.name}.ts`), 'video/mp2t'];
  const server = http.createServer((request, response) => {
    const file = files[new URL(request.url, 'http://localhost').pathname];
    if (!file) { response.writeHead(404).end(); return; }
    response.writeHead(200, { 'Content-Type': file[1] }).end(fs.readFileSync(file[0]));
  });
  return new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve(server)));
}

async function play(browser, origin, name) {
  const page = await browser.newPage();
  const messages = [];
  page.on('console', (message) => messages.push(message.text()));
  page.on('pageerror', (error) => messages.push(String(error)));
  await page.goto(`${origin}/play.html?stream=${name}.ts`);
  await page.waitForFunction(() => window.playback.ended || window.playback.error, { timeout: 120000, polling: 100 });
  const playback = await page.evaluate(() => window.playback);
  await page.close();
  playback.messages = messages;
  return playback;
}

// The picture of ffmpeg's decode (display order) that JSMpeg shows at each
// decode: it decodes the pictures in coding order, showing each I and P picture
// once decoded, and does not decode B pictures, showing the reference picture
// decoded last again in their place (so web streams have no B pictures).
function shown_by_jsmpeg(types) {
  const shown = [];
  let previous = -1;
  for (let i = 0; i < types.length; i++) {
    if (types[i] === 'B') continue;
    shown.push(i);
    for (let b = previous + 1; b < i; b++) shown.push(i);
    previous = i;
  }
  return shown;
}

// The places of a set and their eight neighbours.
function with_neighbours(places) {
  const out = new Set();
  for (const place of places) {
    const [row, column] = place.split(',').map(Number);
    for (let dy = -1; dy <= 1; dy++) for (let dx = -1; dx <= 1; dx++) out.add(`${row + dy},${column + dx}`);
  }
  return out;
}

// Compares one case; returns the lines of its failures. A macroblock more than
// 32 off is a failure unless JSMpeg's slice-end fault explains it: a
// macroblock that fault can strike in this picture, or the error of one it
// struck spreading to the next picture (to the neighbouring macroblocks, within
// the group); such macroblocks are counted and reported.
function compare(c, playback, expected) {
  const failures = [];
  if (playback.error) failures.push(`the page failed: ${playback.error}`);
  if (playback.decoder !== 'WebAssembly') failures.push(`JSMpeg decoded with its ${playback.decoder} decoder`);
  const decoded = playback.pictures;
  const wanted = shown_by_jsmpeg(expected.types);
  if (decoded.length !== wanted.length) failures.push(`JSMpeg decoded ${decoded.length} pictures, expected ${wanted.length}`);
  const count = Math.min(decoded.length, wanted.length);
  const worst = {};
  let struck = new Set(), players_fault = 0;
  for (let k = 0; k < count; k++) {
    const picture = decoded[k], i = wanted[k], type = expected.types[i];
    if (picture.width !== expected.width || picture.height !== expected.height) {
      failures.push(`decode ${k}: ${picture.width}x${picture.height}, expected ${expected.width}x${expected.height}`);
      continue;
    }
    if (k > 0 && wanted[k] === wanted[k - 1]) {  // a B picture: the reference again, unchanged
      if (picture.y !== decoded[k - 1].y || picture.cb !== decoded[k - 1].cb || picture.cr !== decoded[k - 1].cr) {
        failures.push(`decode ${k} (a B picture) is not the reference picture shown before it`);
      }
      continue;
    }
    const planes = { y: Buffer.from(picture.y, 'base64'), cb: Buffer.from(picture.cb, 'base64'),
                     cr: Buffer.from(picture.cr, 'base64') };
    const wrong = wrong_macroblocks(planes.y, expected.pictures[i].y, expected.width, expected.height);
    const explained = type === 'I' ? new Set() : with_neighbours(struck);
    for (const place of expected.risky[k] ?? []) explained.add(place);
    const unexplained = [...wrong].filter((place) => !explained.has(place));
    if (unexplained.length) {
      failures.push(`decode ${k}, picture ${i} (${type}): macroblocks (row,column) wrong: ` +
                    unexplained.map((place) => `(${place})`).join(' '));
    }
    const faults = new Set([...wrong].filter((place) => explained.has(place)));
    for (const plane of ['y', 'cb', 'cr']) {
      const shift = plane === 'y' ? 0 : 1;
      const own = psnr(planes[plane], expected.pictures[i][plane], expected.width >> shift, shift, faults);
      worst[type + plane] = Math.min(worst[type + plane] ?? Infinity, own);
      if (own < least_psnr) failures.push(`decode ${k}, picture ${i} (${type}) ${plane}: ${own.toFixed(2)} dB`);
    }
    for (const other of [i - 1, i + 1]) {
      if (other < 0 || other >= expected.pictures.length) continue;
      if (psnr(planes.y, expected.pictures[other].y) >= psnr(planes.y, expected.pictures[i].y)) {
        failures.push(`decode ${k} is as close to ffmpeg's picture ${other} as to its picture ${i}`);
      }
    }
    players_fault += faults.size;
    struck = faults;
  }
  const types = expected.types.join('');
  for (const type of c.types) {
    if (!types.includes(type)) failures.push(`the stream has no ${type} picture`);
  }
  if (expected.types.filter((type) => type === 'I').length < 2) failures.push('the stream has fewer than two groups');
  const figures = Object.entries(worst).map(([key, value]) => `${key} ${value.toFixed(2)}`).join(', ');
  console.log(`${c.name}: ${decoded.length} pictures decoded by JSMpeg (${playback.decoder}) of ${types}; ` +
              `least PSNR against ffmpeg: ${figures} dB; macroblocks wrong by JSMpeg's slice-end fault: ${players_fault}`);
  return failures;
}

run(settings['frames-tool'], [path.join(work, 'frames')]);
run('ffmpeg', ['-nostdin', '-v', 'error', '-f', 'lavfi', '-i', 'sine=frequency=440:sample_rate=44100:duration=1.2',
               '-ac', '2', '-c:a', 'pcm_s16le', 'tone.wav']);
const expected = {};
for (const c of cases) {
  run(settings.kavel, ['-t0', ...c.options, path.join(work, 'frames', 'frame%03d.ppm'), `${c.name}.ts`]);
  expected[c.name] = reference(`${c.name}.ts`);
}

const server = await serve();
const origin = `http://127.0.0.1:${server.address().port}`;
const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'kavel-chromium-'));
const args = ['--headless', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
              '--disable-component-update', '--disable-sync', '--mute-audio', `--user-data-dir=${profile}`];
if (process.geteuid() === 0) args.push('--no-sandbox');  // chromium refuses to run as root inside its sandbox
const browser = await puppeteer.launch({ executablePath: settings.chromium, headless: false, args, timeout: 120000 });
let failures = [];
try {
  for (const c of cases) {
    const playback = await play(browser, origin, c.name);
    const own = compare(c, playback, expected[c.name]);
    if (own.length && playback.messages.length) own.push(`page messages: ${playback.messages.join(' | ')}`);
    failures = failures.concat(own.map((line) => `${c.name}: ${line}`));
  }
} finally {
  await browser.close();
  server.close();
  fs.rmSync(profile, { recursive: true, force: true });
}
for (const line of failures) console.log(`FAIL ${line}`);
console.log(failures.length ? 'browser test failed' : 'browser test passed');
process.exit(failures.length ? 1 : 0);
