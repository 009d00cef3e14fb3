// The panel on phones and keyboards: every page as wide as a phone's or a
// tablet's screen and no wider, the header's breadcrumb readable there, and
// each dialog run with the keyboard alone (focus in on open, Tab kept
// inside, the page behind inert, focus back on the opener on close), a
// drag out of the card keeping the dialog, and the channel page's tabs.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { startServer, openBrowser, newPage, signIn, apiLogin, ADMIN } from './harness.mjs';
import { seedPanel, shown } from './panel-data.mjs';

const WIDTHS = [360, 390, 768];

// How far the document reaches past the viewport, and what sticks out.
function overflow(page) {
  return page.evaluate(() => {
    const doc = document.documentElement;
    const width = doc.clientWidth;
    const wide = [...document.querySelectorAll('body *')]
      .filter((el) => el.getClientRects().length > 0 && el.getBoundingClientRect().right > width + 0.5)
      .filter((el) => !el.parentElement || el.parentElement.getBoundingClientRect().right <= width + 0.5)
      .slice(0, 5)
      .map((el) => `${el.tagName.toLowerCase()}.${[...el.classList].join('.')} right=${Math.round(el.getBoundingClientRect().right)}`);
    return { scroll: doc.scrollWidth, width, wide };
  });
}

// The dialog that is open, as a locator.
const openDialog = (page) => page.locator('[role="dialog"]:visible');

test('the panel on small screens and with the keyboard', async (t) => {
  const server = await startServer(t, { installed: true });
  const token = await apiLogin(server);
  const { pages } = await seedPanel(server, token);
  const browser = await openBrowser(t);
  const page = await newPage(t, browser, server, { viewport: { width: 390, height: 844 } });
  await signIn(page, server, ADMIN.email, ADMIN.password);
  assert.equal(new URL(page.url()).pathname, '/');

  await t.test('every page fits 360, 390 and 768 px', async () => {
    const paths = [...new Map(pages.map((p) => [p.path, p])).values()];
    for (const width of WIDTHS) {
      await page.setViewportSize({ width, height: 800 });
      for (const entry of paths) {
        await page.goto(entry.path);
        await shown(page, entry);
        const views = entry.tabs ? ['Overview', 'Guide', 'Settings', 'DVR / VOD'] : [null];
        for (const tab of views) {
          if (tab) await page.getByRole('tab', { name: tab }).click();
          const o = await overflow(page);
          assert.equal(o.scroll, o.width, `${entry.path}${tab ? ` (${tab})` : ''} at ${width} px is ${o.scroll} px wide: ${o.wide.join(', ')}`);
        }
      }
    }
    // Signed out: the sign-in page.
    const out = await newPage(t, browser, server, { viewport: { width: 360, height: 800 } });
    await out.goto('/login');
    const o = await overflow(out);
    assert.equal(o.scroll, o.width, `/login at 360 px: ${o.wide.join(', ')}`);
  });

  await t.test('the breadcrumb stays readable on a phone', async () => {
    await page.setViewportSize({ width: 360, height: 800 });
    await page.goto('/');
    const nav = await page.locator('aside nav a').evaluateAll((links) =>
      links.map((a) => [new URL(a.href).pathname, a.querySelector('.flex-1').textContent.trim()]));
    assert.equal(nav.length, 7);
    for (const [path, crumb] of nav) {
      await page.goto(path);
      const shownCrumb = page.getByLabel('Breadcrumb').locator('span:visible');
      assert.deepEqual(await shownCrumb.allInnerTexts(), [crumb], `${path}: "admin /" is still shown`);
      const fits = await shownCrumb.evaluate((el) => el.scrollWidth <= el.clientWidth && el.getBoundingClientRect().width > 0);
      assert.ok(fits, `${path}: the breadcrumb "${crumb}" is cut`);
    }
  });

  await t.test('each dialog with the keyboard alone', async () => {
    await page.setViewportSize({ width: 390, height: 844 });
    for (const entry of pages.filter((p) => p.opener)) {
      const what = `${entry.path} "${entry.opener}"`;
      await page.goto(entry.path);
      await shown(page, entry);
      const opener = page.getByRole(entry.opener === '+ New channel' ? 'link' : 'button', { name: entry.opener, exact: true });
      await opener.focus();
      await page.keyboard.press('Enter');
      const dialog = openDialog(page);
      await dialog.waitFor();
      // Focus starts on the first field (or the first control).
      await page.waitForFunction(() => document.activeElement?.closest('[role="dialog"]'), null, { timeout: 5000 })
        .catch(() => { throw new Error(`${what}: focus did not move into the dialog`); });
      const first = await page.evaluate(() => {
        const d = document.activeElement.closest('[role="dialog"]');
        const f = [...d.querySelectorAll('input:not([type="hidden"]):not([disabled]), select:not([disabled]), textarea:not([disabled])')]
          .find((el) => el.getClientRects().length > 0);
        return !f || f === document.activeElement;
      });
      assert.ok(first, `${what}: focus is not on the dialog's first field`);
      // The page behind is inert.
      assert.equal(await opener.evaluate((el) => Boolean(el.closest('[inert]'))), true, `${what}: the page behind is not inert`);
      // Tab and Shift-Tab go round inside the card.
      const stops = await dialog.evaluate((d) => d.querySelectorAll('a[href], button, input, select, textarea').length);
      for (const key of ['Tab', 'Shift+Tab']) {
        for (let i = 0; i < stops + 2; i++) {
          await page.keyboard.press(key);
          const inside = await page.evaluate(() => Boolean(document.activeElement?.closest('[role="dialog"]')));
          assert.ok(inside, `${what}: ${key} number ${i + 1} left the dialog`);
        }
      }
      await page.keyboard.press('Escape');
      await dialog.waitFor({ state: 'hidden' });
      assert.equal(await opener.evaluate((el) => el === document.activeElement), true, `${what}: Escape left focus off the opener`);
      assert.equal(await page.locator('[inert]').count(), 0, `${what}: the page stayed inert`);
    }
  });

  await t.test('a drag out of the card keeps the dialog; a click on the overlay closes it', async () => {
    await page.setViewportSize({ width: 768, height: 900 });
    await page.goto('/transcode-profiles');
    await shown(page, { path: '/transcode-profiles', text: 'Mobile' });
    const opener = page.getByRole('button', { name: '+ Add profile' });
    await opener.click();
    const dialog = openDialog(page);
    await dialog.waitFor();
    const field = dialog.locator('input:visible').first();
    await field.fill('Typed name to select');
    const box = await field.boundingBox();
    // Press inside the field, let go over the overlay.
    await page.mouse.move(box.x + 10, box.y + box.height / 2);
    await page.mouse.down();
    await page.mouse.move(box.x - 5, box.y + box.height / 2, { steps: 4 });
    await page.mouse.move(5, 5, { steps: 4 });
    await page.mouse.up();
    assert.equal(await dialog.isVisible(), true, 'the drag closed the dialog');
    assert.equal(await field.inputValue(), 'Typed name to select', 'the drag lost the input');
    // A press and release on the overlay is a click outside.
    await page.mouse.click(5, 5);
    await dialog.waitFor({ state: 'hidden' });
    assert.equal(await opener.evaluate((el) => el === document.activeElement), true, 'focus did not return after a click outside');
  });

  await t.test('the channel page tabs are tabs', async () => {
    const entry = pages.find((p) => p.tabs);
    await page.goto(entry.path);
    await shown(page, entry);
    const tabs = page.getByRole('tablist').getByRole('tab');
    assert.deepEqual(await tabs.allInnerTexts(), ['Overview', 'Guide', 'Settings', 'DVR / VOD']);
    const state = () => tabs.evaluateAll((list) => list.map((b) => [b.getAttribute('aria-selected'), b.tabIndex]));
    assert.deepEqual(await state(), [['true', 0], ['false', -1], ['false', -1], ['false', -1]]);
    for (const b of await tabs.all()) {
      const panel = page.locator(`#${await b.getAttribute('aria-controls')}`);
      assert.equal(await panel.getAttribute('role'), 'tabpanel');
      assert.equal(await panel.getAttribute('aria-labelledby'), await b.getAttribute('id'));
    }
    // The chosen tab takes the focus once the page has redrawn.
    const focused = (name, why = '') => page.waitForFunction(
      (n) => document.activeElement?.getAttribute('role') === 'tab' && document.activeElement.textContent.trim() === n &&
        document.activeElement.getAttribute('aria-selected') === 'true', name, { timeout: 5000 },
    ).catch(() => { throw new Error(`focus is not on the chosen tab "${name}" ${why}`); });
    await tabs.first().focus();
    await page.keyboard.press('ArrowRight');
    await focused('Guide');
    assert.deepEqual(await state(), [['false', -1], ['true', 0], ['false', -1], ['false', -1]]);
    await page.getByRole('tabpanel', { name: 'Guide' }).waitFor();
    await page.keyboard.press('ArrowLeft');
    await focused('Overview');
    await page.keyboard.press('ArrowLeft');
    await focused('DVR / VOD', '(left from the first goes round)');
    await page.keyboard.press('Home');
    await focused('Overview');
    await page.keyboard.press('End');
    await focused('DVR / VOD');
    assert.deepEqual(await state(), [['false', -1], ['false', -1], ['false', -1], ['true', 0]]);
  });
});
