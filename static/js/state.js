// What the screens share while the page is open: the signed-in user, the client configuration, the
// uploaded tree and the chosen person, and the research request being prepared. Runs started from
// this page keep their request in sessionStorage so a reload can still start phase 2.

export const state = {
  user: null,
  config: { tier_labels: {}, map_tile_url: "" },
  workflows: [],
  tree: null, // the upload answer, plus `index` (search keys) once built
  person: null, // {pointer, name, comprehensive_data}
  draft: null, // the research form's last values
};

export function tierLabel(id) {
  return (state.config.tier_labels && state.config.tier_labels[id]) || id || "";
}

export function workflow(id) {
  return state.workflows.find((w) => w.id === id) || null;
}

const RUN_KEY = "quillon.run.";

export function rememberRun(runId, request) {
  if (!runId) return;
  try {
    sessionStorage.setItem(RUN_KEY + runId, JSON.stringify(request));
  } catch {
    // A full or disabled storage only loses the reload convenience.
  }
}

export function recallRun(runId) {
  try {
    return JSON.parse(sessionStorage.getItem(RUN_KEY + runId) || "null");
  } catch {
    return null;
  }
}

export function resetSession() {
  state.user = null;
  state.tree = null;
  state.person = null;
  state.draft = null;
  try {
    sessionStorage.clear();
  } catch {
    // nothing to clear
  }
}
