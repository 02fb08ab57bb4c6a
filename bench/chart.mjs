// Draws one SVG bar chart per benchmark scenario from the figures the benchmarks recorded.
//   node bench/chart.mjs [OUT_DIR]        (default: bench/out)
// Reads OUT_DIR/<scenario>.tsv, writes OUT_DIR/<scenario>.svg. A figures line is tab-separated:
//   case  unit  higher|lower  our-name  our-value  peer-name  peer-value
// Each case is drawn as a pair of bars (ours above, the peer below) on a scale of its own, with the
// values and the ratio written beside them. Plain Node.js, no packages, no network.
import fs from 'node:fs';
import path from 'node:path';

const here = path.dirname(new URL(import.meta.url).pathname);
const outDir = path.resolve(process.argv[2] ?? path.join(here, 'out'));

const TITLES = {
  static: 'Static files: webserver vs nginx',
  relay: 'Backend relay: BackEndRequest vs wrk on the same nginx',
  gateway: 'WebSocket gateway: webserver vs Node ws peers',
  log: 'Daemon log reply vs grep',
  json: 'JSON layer vs nlohmann::json',
};

const escape = (s) => String(s).replace(/[&<>"]/g, (c) => ({ '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;' })[c]);

function number(v) {
  const digits = v >= 100 ? 0 : v >= 10 ? 1 : 2;
  return v.toLocaleString('en-US', { maximumFractionDigits: digits });
}

export function parseFigures(text) {
  const rows = [];
  for (const line of text.split('\n')) {
    if (!line.trim() || line.startsWith('#')) continue;
    const [label, unit, better, oursName, ours, peerName, peer] = line.split('\t');
    const o = Number(ours);
    const p = Number(peer);
    if (!peerName || !Number.isFinite(o) || !Number.isFinite(p) || (better !== 'higher' && better !== 'lower')) {
      throw new Error(`bad figures line: ${JSON.stringify(line)}`);
    }
    rows.push({ label, unit, better, oursName, ours: o, peerName, peer: p });
  }
  return rows;
}

export function drawChart(title, rows) {
  const width = 760;
  const nameW = 150;
  const barX = 170;
  const barMax = 380;
  const group = 72;
  const top = 58;
  const height = top + rows.length * group + 16;
  const out = [];
  out.push(`<svg xmlns="http://www.w3.org/2000/svg" width="${width}" height="${height}" viewBox="0 0 ${width} ${height}" font-family="sans-serif" font-size="12">`);
  out.push(`<rect width="${width}" height="${height}" fill="#ffffff"/>`);
  out.push(`<text x="16" y="26" font-size="16" font-weight="bold">${escape(title)}</text>`);
  out.push(`<rect x="16" y="38" width="12" height="12" fill="#2563eb"/><text x="34" y="48">webserver</text>`);
  out.push(`<rect x="110" y="38" width="12" height="12" fill="#9ca3af"/><text x="128" y="48">peer</text>`);
  rows.forEach((r, i) => {
    const y = top + i * group;
    const max = Math.max(r.ours, r.peer) || 1;
    const ratio = r.ours / r.peer;
    const note = `${r.better} is better` + (Number.isFinite(ratio) ? `; ours = ${ratio.toFixed(2)}× ${r.peerName}` : '');
    out.push(`<text x="16" y="${y + 14}" font-weight="bold">${escape(r.label)}</text>`);
    out.push(`<text x="${width - 16}" y="${y + 14}" text-anchor="end" fill="#374151">${escape(note)}</text>`);
    [[r.oursName, r.ours, '#2563eb'], [r.peerName, r.peer, '#9ca3af']].forEach(([name, v, colour], j) => {
      const by = y + 22 + j * 22;
      const w = Math.max(1, Math.round((v / max) * barMax));
      out.push(`<text x="${16 + nameW}" y="${by + 13}" text-anchor="end">${escape(name)}</text>`);
      out.push(`<rect x="${barX}" y="${by}" width="${w}" height="18" fill="${colour}"/>`);
      out.push(`<text x="${barX + w + 6}" y="${by + 13}">${escape(`${number(v)} ${r.unit}`)}</text>`);
    });
  });
  out.push('</svg>');
  return out.join('\n') + '\n';
}

if (import.meta.url === `file://${process.argv[1]}`) {
  let files = [];
  try {
    files = fs.readdirSync(outDir).filter((f) => f.endsWith('.tsv')).sort();
  } catch {
    // no figures recorded yet
  }
  if (files.length === 0) console.log(`chart: no figures in ${outDir}`);
  for (const f of files) {
    const scenario = f.slice(0, -4);
    const rows = parseFigures(fs.readFileSync(path.join(outDir, f), 'utf8'));
    if (rows.length === 0) continue;
    const svg = path.join(outDir, `${scenario}.svg`);
    fs.writeFileSync(svg, drawChart(TITLES[scenario] ?? scenario, rows));
    console.log(`chart: ${path.relative(process.cwd(), svg) || svg}`);
  }
}
