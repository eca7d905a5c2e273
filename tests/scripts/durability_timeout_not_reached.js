// zenq-args: --timeout 30
// A script that ends within its time ends as any other.
var t = 0;
for (var i = 0; i < 1000; ++i) t += i;
print(t);
