// The axe-core audit of every page, signed in and with data, on a desktop
// and a phone screen, and of each dialog open: nothing of impact "serious"
// or "critical". What remains (moderate, minor) is printed.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { startServer, openBrowser, newPage, signIn, apiLogin, axeAudit, ADMIN } from './harness.mjs';
import { seedPanel, shown } from './panel-data.mjs';

const SEVERE = new Set(['serious', 'critical']);

test('the axe audit of every page', async (t) => {
  const server = await startServer(t, { installed: true });
  const token = await apiLogin(server);
  const { pages } = await seedPanel(server, token);
  const browser = await openBrowser(t);
  const page = await newPage(t, browser, server, { viewport: { width: 1280, height: 900 } });
  const seen = new Map(); // rule id -> { impact, help, where }
  const audit = async (where) => {
    const found = await axeAudit(page);
    for (const v of found) {
      const entry = seen.get(v.id) ?? { impact: v.impact, help: v.help, where: [] };
      entry.where.push(`${where}: ${v.nodes.slice(0, 3).join(', ')}`);
      seen.set(v.id, entry);
    }
    return found.filter((v) => SEVERE.has(v.impact));
  };
  const severe = [];

  await page.goto('/login');
  severe.push(...(await audit('/login')).map((v) => ['/login', v]));
  await signIn(page, server, ADMIN.email, ADMIN.password);
  assert.equal(new URL(page.url()).pathname, '/');

  const paths = [...new Map(pages.map((p) => [p.path, p])).values()];
  for (const width of [1280, 390]) {
    await page.setViewportSize({ width, height: 900 });
    for (const entry of paths) {
      await page.goto(entry.path);
      await shown(page, entry);
      const views = entry.tabs ? ['Overview', 'Guide', 'Settings', 'DVR / VOD'] : [null];
      for (const tab of views) {
        if (tab) await page.getByRole('tab', { name: tab }).click();
        const where = `${entry.path}${tab ? ` (${tab})` : ''} at ${width} px`;
        severe.push(...(await audit(where)).map((v) => [where, v]));
      }
    }
  }
  // Each dialog, open.
  await page.setViewportSize({ width: 1280, height: 900 });
  for (const entry of pages.filter((p) => p.opener)) {
    await page.goto(entry.path);
    await shown(page, entry);
    await page.getByRole(entry.opener === '+ New channel' ? 'link' : 'button', { name: entry.opener, exact: true }).click();
    const dialog = page.locator('[role="dialog"]:visible');
    await dialog.waitFor();
    // The overlay fades in: text audited mid-fade measures as faint as the
    // fade has it (seen on a loaded machine), so the audit waits for the end.
    await dialog.locator('xpath=..').evaluate((overlay) => new Promise((resolve) => {
      const settled = () => getComputedStyle(overlay).opacity === '1' && overlay.getAnimations().length === 0;
      const poll = () => (settled() ? resolve() : requestAnimationFrame(poll));
      poll();
    }));
    const where = `${entry.path} with "${entry.opener}" open`;
    severe.push(...(await audit(where)).map((v) => [where, v]));
  }

  const report = [...seen].map(([id, v]) => `${v.impact} ${id}: ${v.help}\n    ${v.where.slice(0, 4).join('\n    ')}`);
  t.diagnostic(report.length ? `axe findings:\n  ${report.join('\n  ')}` : 'axe: no findings');
  assert.deepEqual(severe.map(([where, v]) => `${where}: ${v.impact} ${v.id} (${v.help}) at ${v.nodes.slice(0, 3).join(', ')}`), []);
});
