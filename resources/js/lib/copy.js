// Copying a text for the operator. The clipboard API exists only in secure
// contexts (HTTPS and loopback), and the browser may refuse it even there;
// either way the operator still gets the text, selected in a prompt.
import Alpine from 'alpinejs';

export async function copy(text) {
  const value = text === null || text === undefined ? '' : String(text);
  try {
    const clipboard = typeof navigator !== 'undefined' ? navigator.clipboard : undefined;
    if (!clipboard || typeof clipboard.writeText !== 'function') throw new Error('no clipboard');
    await clipboard.writeText(value);
  } catch {
    window.prompt('Copy:', value);
    return false;
  }
  Alpine.store('toast')?.push('Copied to clipboard');
  return true;
}
