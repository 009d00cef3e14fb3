// The transcodeProfilesPage component: filled in with its page.
export default function transcodeProfilesPage() {
  return {
    init() {},
    destroy() {},
  };
}
