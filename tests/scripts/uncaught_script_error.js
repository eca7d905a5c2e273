// expect-exit: 1
// expect-stderr: error: 0x80004005: Error: own failure (uncaught_script_error.js:4)
// A script's own error carries no code: it is reported as E_FAIL with where it was raised.
throw new Error("own failure");
