// The channel page's video player: Clappr's core with the media controls of
// its plugin set, and the hls.js playback in its build that brings neither
// hls.js nor the core along, so the bundle holds one of each (vite.config.js
// aliases both and fails the build otherwise).
import Clappr from '@clappr/core';
import { ClickToPause, DVRControls, ErrorScreen, MediaControl, Poster, SeekTime, SpinnerThreeBounce } from '@clappr/plugins';
import HlsjsPlayback from '@clappr/hlsjs-playback/dist/hlsjs-playback.external.js';

// Registered once for every player, as the full Clappr player does, so a
// page only hands the playback to `new Clappr.Player({ plugins: [HlsjsPlayback], ... })`.
for (const plugin of [MediaControl, ClickToPause, DVRControls, ErrorScreen, Poster, SeekTime, SpinnerThreeBounce]) {
  Clappr.Loader.registerPlugin(plugin);
}

export { Clappr, HlsjsPlayback };
