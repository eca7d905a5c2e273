// expect-exit: 1
// expect-stderr: error: 0x80082002: 1706:testmsg:0x80082002(00000000) (uncaught_failure.js:5)
// An automation failure nobody catches ends the script with its code.
print("before");
new ActiveXObject("MirtZenq.MirtZenq").HashData("", 0, "", 0, 0);
print("after");
