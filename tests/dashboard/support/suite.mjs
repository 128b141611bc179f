// What the suite sets for every test: one time scale for deadlines, and CI's rule that a
// test which cannot run here fails rather than passing as skipped.

// VORN_TEST_TIME_SCALE (a whole number, from the build) multiplies every deadline, so a slow
// or busy machine gets longer, never shorter.
export const timeScale = (() => {
  const v = Number.parseInt(process.env.VORN_TEST_TIME_SCALE ?? '', 10);
  return Number.isInteger(v) && v >= 1 ? v : 1;
})();

export function scaled(ms) {
  return ms * timeScale;
}

// The skip reason for node:test's `skip` option, or false. Under CI (CI=true) a missing tool,
// build or privilege ends the file with a failure instead: a check that never ran must not
// count as passed.
export function skipUnlessCI(reason) {
  if (!reason) return false;
  if (process.env.CI === 'true') throw new Error(`cannot run here, and under CI every test must: ${reason}`);
  return reason;
}
