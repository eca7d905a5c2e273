// zenq-args: --safety 7
// expect-exit: 1
// expect-stderr: error: 0x800a01ad: Automation server can't create object (module_safety_refused.js:7)
// The container asks for an option the objects do not support (4): they
// refuse it, and the page's creation fails as its script engine reports.
print("before");
new ActiveXObject("MirtZenq.MirtZenq");
print("after");
