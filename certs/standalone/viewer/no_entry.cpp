// A library under the viewer's name that lacks its entry point: what a
// system with a broken or foreign viewer library offers. Used by the tests.
extern "C" [[gnu::visibility("default")]] int ZenqViewerPlaceholder() { return 0; }
