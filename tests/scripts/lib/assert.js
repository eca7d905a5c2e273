// Assertions for page-script tests. A test loads them with
//   eval(host.readText("lib/assert.js"));
// (the test runner starts scripts in this folder). A failed assertion throws
// an Error, which ends the script with status 1 and its text on stderr.
var assert = (function () {
  function show(v) {
    if (typeof v == "string") return JSON.stringify(v);
    if (v instanceof Date) return "Date(" + v.toISOString() + ")";
    return String(v);
  }
  function fail(what, text) {
    throw new Error("assertion failed" + (what ? " (" + what + ")" : "") + ": " + text);
  }
  // The signed 32-bit form of a result code written as 0x8xxxxxxx.
  function code(c) {
    return c | 0;
  }
  return {
    code: code,
    ok: function (cond, what) {
      if (!cond) fail(what, "expected a true value, got " + show(cond));
    },
    equal: function (actual, expected, what) {
      if (actual !== expected) fail(what, "expected " + show(expected) + ", got " + show(actual));
    },
    // Runs f, which must throw an automation error with the code (and, when
    // given, the description); returns the error.
    fails: function (f, expected_code, description, what) {
      var e;
      try {
        f();
      } catch (x) {
        e = x;
      }
      if (e === undefined) fail(what, "expected a failure with 0x" + (expected_code >>> 0).toString(16) + ", got none");
      if (e.number !== code(expected_code))
        fail(what, "expected the code 0x" + (expected_code >>> 0).toString(16) + ", got " +
             (typeof e.number == "number" ? "0x" + (e.number >>> 0).toString(16) : show(e)));
      if (description !== undefined) {
        if (e.description !== description) fail(what, "expected the description " + show(description) + ", got " + show(e.description));
        if (e.message !== description) fail(what, "expected the message " + show(description) + ", got " + show(e.message));
      }
      return e;
    }
  };
})();
