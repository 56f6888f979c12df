// The connections page under load: 2,000 live connections read every second. Prints the median
// time the page takes per update (its own "connections-update" measure: the table brought in line
// and laid out) next to a reference taken in the same page and run: drawing the same answer as a
// plain new table and laying it out. Figures only; the machine is shared, so nothing is timed
// against a limit here (bench/connections_frame_bench.sh runs this and reports the figures).
import assert from 'node:assert/strict';
import { copyFile } from 'node:fs/promises';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { signedInPage, startPeers, waitFor } from './harness.mjs';

const CONNECTIONS = Number(process.env.LUMETA_BENCH_CONNECTIONS || 2000);
const UPDATES = Number(process.env.LUMETA_BENCH_UPDATES || 20);

let peers;
const ui = {};

before(async () => {
  peers = await startPeers();
  await peers.setKnobs({ core: { connections: CONNECTIONS, connections_live: true } });
  const configDir = path.join(peers.routerRoot, 'etc', 'openclash', 'config');
  const profile = path.join(configDir, 'lumeta.yaml');
  await copyFile(path.join(configDir, 'config.yaml'), profile);
  await peers.startOpenClash(profile);
  await signedInPage(peers, ui);
});

after(async () => {
  await ui.browser?.close();
  await ui.service?.stop();
  await peers?.stop();
});

const median = (list) => {
  const sorted = [...list].sort((a, b) => a - b);
  const mid = Math.floor(sorted.length / 2);
  return sorted.length % 2 ? sorted[mid] : (sorted[mid - 1] + sorted[mid]) / 2;
};

test(`${CONNECTIONS} connections refreshed every second: median time per update`, { timeout: 300000 }, async () => {
  const { page, watch } = ui;
  await page.click('#nav .nav-item[data-page="connections"]');
  const rows = page.locator('#conn-tbody tr:not(.conn-spacer)');
  const shown = page.locator('#conn-summary .conn-stat').first().locator('strong');
  await waitFor(async () => ((await shown.textContent()) === String(CONNECTIONS) ? true : undefined), { timeoutMs: 60000, what: `${CONNECTIONS} connections` });
  // Only the rows in view are drawn; scrolling to the end draws the last ones.
  assert.ok(await rows.count() < 100);
  const below = page.locator('#conn-tbody tr.conn-spacer').last();
  await waitFor(async () => {
    await page.locator('#conn-scroll').evaluate((box) => box.scrollTo(0, box.scrollHeight));
    return (await below.evaluate((tr) => tr.offsetHeight)) <= 1 && (await rows.count()) > 2 ? true : undefined;
  }, { what: 'the end of the table' });
  await page.locator('#conn-scroll').evaluate((box) => box.scrollTo(0, 0));
  await page.evaluate(() => performance.clearMeasures('connections-update'));
  const updates = await waitFor(async () => {
    const list = await page.evaluate(() => performance.getEntriesByName('connections-update').map((e) => e.duration));
    return list.length >= UPDATES ? list : undefined;
  }, { timeoutMs: UPDATES * 10000, intervalMs: 500, what: `${UPDATES} updates` });
  // The rows show the live counters: the speeds of the last read are on the page.
  assert.match(await rows.first().locator('.c-speed').textContent(), /↓ .*\/s/);

  // Reference: the same answer drawn as a plain new table, the same columns, then laid out.
  const reference = await page.evaluate(async (times) => {
    const res = await fetch('api/core/connections', { cache: 'no-store' });
    const data = await res.json();
    const host = document.querySelector('.table-scroll');
    const out = [];
    for (let n = 0; n < times; n += 1) {
      const start = performance.now();
      const table = document.createElement('table');
      table.className = 'table conn-table';
      const body = document.createElement('tbody');
      for (const c of data.connections) {
        const tr = document.createElement('tr');
        for (const text of [c.metadata.host, c.rule, c.chains.join(' '), String(c.upload), String(c.download), c.start, '']) {
          const td = document.createElement('td');
          td.textContent = text;
          tr.append(td);
        }
        body.append(tr);
      }
      table.append(body);
      host.append(table);
      void table.offsetHeight;
      out.push(performance.now() - start);
      table.remove();
    }
    return out;
  }, 10);

  const page50 = median(updates);
  const ref50 = median(reference);
  console.log(`connections-update median: ${page50.toFixed(2)} ms over ${updates.length} updates of ${CONNECTIONS} rows`);
  console.log(`plain-table-render median: ${ref50.toFixed(2)} ms (reference, same page and run)`);
  console.log(`ratio: ${(page50 / ref50).toFixed(2)}`);
  await watch.assertClean(assert);
});
