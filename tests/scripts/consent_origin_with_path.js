// zenq-args: --origin https://shop.example/pay
// expect-exit: 2
// --origin takes an origin only: no path, so that what the prompts name is the
// site itself.
print("never");
