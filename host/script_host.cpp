/*
 * Runs one script in a fresh engine heap and turns the way it ends into an exit status. The source
 * is read, the print and host globals are installed, the program is compiled, and it is then
 * called while a watchdog thread keeps the time limit. Native functions and the runner share one
 * HostState, reached through the heap's user pointer, which holds the exit request, the timeout
 * flag and the first output error. Script-visible failures are built by push_error and thrown;
 * host.exit also unwinds by a throw, but the runner goes by the flag and not by the thrown value.
 */
#include "host/script_host.h"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include "host/script_internal.h"
#include "host/script_text.h"

namespace zenq::script {

namespace detail {

// run_script passes the HostState as the heap's user data, and the engine hands it back with the
// memory functions, so this works from any native call on that heap.
HostState* state(duk_context* ctx) {
  duk_memory_functions funcs;
  duk_get_memory_functions(ctx, &funcs);
  return static_cast<HostState*>(funcs.udata);
}

void push_utf16(duk_context* ctx, std::u16string_view text) {
  std::string bytes = utf16_to_engine(text);
  duk_push_lstring(ctx, bytes.data(), bytes.size());
}

// Does not convert: a value that is not a string gives an empty result, so callers apply
// duk_to_string first.
std::u16string get_utf16(duk_context* ctx, duk_idx_t idx) {
  duk_size_t n = 0;
  const char* p = duk_get_lstring(ctx, idx, &n);
  return p ? engine_to_utf16(std::string_view(p, n)) : std::u16string();
}

namespace {

// Gives the error at err the position of the innermost script function on
// the call stack (the engine would name the native code's own file): the
// line of the call that failed and the script's file.
void put_script_position(duk_context* ctx, duk_idx_t err) {
  // Made absolute, because the pushes below would shift a negative index.
  err = duk_normalize_index(ctx, err);
  // Level -1 is the innermost call, normally the native function itself; the walk goes outwards
  // for at most 256 entries.
  for (duk_int_t level = -1; level >= -256; --level) {
    duk_inspect_callstack_entry(ctx, level);
    // Past the outermost call the engine pushes undefined; the error then keeps the position it
    // had.
    if (!duk_is_object(ctx, -1)) {
      duk_pop(ctx);
      return;
    }
    duk_get_prop_string(ctx, -1, "function");
    if (!duk_is_ecmascript_function(ctx, -1)) {
      duk_pop_2(ctx);
      continue;
    }
    duk_get_prop_string(ctx, -1, "fileName");
    // The function and its file name now lie above the call entry, which puts the entry at -3.
    duk_get_prop_string(ctx, -3, "lineNumber");
    if (duk_is_string(ctx, -2) && duk_is_number(ctx, -1)) {
      // Defined on the error itself, so the value hides an inherited property of that name. The
      // pushed key shifts the offsets: the line is copied from -2 here and the file name from -3
      // below.
      duk_push_string(ctx, "lineNumber");
      duk_dup(ctx, -2);
      duk_def_prop(ctx, err, DUK_DEFPROP_HAVE_VALUE | DUK_DEFPROP_SET_WRITABLE | DUK_DEFPROP_SET_CONFIGURABLE);
      duk_push_string(ctx, "fileName");
      duk_dup(ctx, -3);
      duk_def_prop(ctx, err, DUK_DEFPROP_HAVE_VALUE | DUK_DEFPROP_SET_WRITABLE | DUK_DEFPROP_SET_CONFIGURABLE);
    }
    duk_pop_n(ctx, 4);
    return;
  }
}

}  // namespace

// Leaves the finished error on the stack top without raising it; a native body then returns
// kThrow.
void push_error(duk_context* ctx, HRESULT code, std::u16string_view description, std::u16string_view source) {
  std::string text = utf16_to_engine(description);
  // The text goes through "%s" so that a percent sign in it is not read as a format.
  duk_push_error_object(ctx, DUK_ERR_ERROR, "%s", text.c_str());
  put_script_position(ctx, -1);
  // Scripts see the code as a signed number: 0x80070057 reads -2147024809. describe_thrown turns
  // it back into the unsigned form.
  duk_push_int(ctx, code);
  duk_put_prop_string(ctx, -2, "number");
  duk_push_lstring(ctx, text.data(), text.size());
  duk_put_prop_string(ctx, -2, "description");
  if (!source.empty()) {
    push_utf16(ctx, source);
    duk_put_prop_string(ctx, -2, "source");
  }
}

void push_exit_signal(duk_context* ctx) { duk_push_string(ctx, "host.exit"); }


}  // namespace detail

namespace {

using namespace detail;

// ------------------------------------------------------------- globals

duk_ret_t print_body(duk_context* ctx) {
  // Every argument becomes a string first (its toString may throw).
  duk_push_string(ctx, " ");
  // duk_join wants the separator below the values. With no arguments it joins nothing, and print()
  // writes an empty line.
  duk_insert(ctx, 0);
  duk_join(ctx, duk_get_top(ctx) - 1);
  duk_size_t n = 0;
  const char* p = duk_get_lstring(ctx, -1, &n);
  std::string line = engine_to_utf8(std::string_view(p, n));
  line.push_back('\n');
  HostState* s = state(ctx);
  std::FILE* out = s->options->out;
  // A failed write does not throw: the first error is kept and run_script reports it at the end.
  // EIO stands in for a zero errno, since zero means nothing was lost.
  if ((std::fwrite(line.data(), 1, line.size(), out) != line.size() || std::fflush(out) != 0) && s->output_errno == 0)
    s->output_errno = errno ? errno : EIO;
  return 0;
}

HRESULT hresult_from_errno(int e) {
  switch (e) {
    // The macro wraps a small system code into a failure code: 2 becomes 0x80070002.
    case ENOENT: return HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
    case EACCES:
    case EPERM:
    case EROFS: return HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED);
    case ENOTDIR: return HRESULT_FROM_WIN32(3);  // ERROR_PATH_NOT_FOUND
    case EISDIR: return HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED);
    case ENOMEM: return E_OUTOFMEMORY;
    default: return E_FAIL;
  }
}

// Builds text such as "Cannot read 'a.txt': No such file or directory (0x80070002)". The error
// number is a parameter because later library calls may overwrite errno.
duk_ret_t file_failure(duk_context* ctx, const char* what, const std::u16string& path, int e) {
  HRESULT hr = hresult_from_errno(e);
  char code[16];
  std::snprintf(code, sizeof code, "0x%08x", static_cast<unsigned>(hr));
  std::u16string text = utf8_to_utf16(std::string(what) + " '") + path + utf8_to_utf16("': " + std::string(std::strerror(e)) + " (" + code + ")");
  push_error(ctx, hr, text);
  return kThrow;
}

// The path argument as a file-system name; false (with the error pushed)
// when it holds a zero character, which would name another file.
bool path_argument(duk_context* ctx, std::u16string* path, std::string* name) {
  *path = get_utf16(ctx, 0);
  if (path->find(u'\0') != std::u16string::npos || path->empty()) {
    push_error(ctx, E_INVALIDARG, u"Invalid file name (0x80070057)");
    return false;
  }
  *name = utf16_to_utf8(*path);
  return true;
}

duk_ret_t read_text_body(duk_context* ctx) {
  // The conversion may run a script's own toString and throw; at this point no file is open yet.
  duk_to_string(ctx, 0);
  std::u16string path;
  std::string name;
  if (!path_argument(ctx, &path, &name)) return kThrow;
  std::FILE* f = std::fopen(name.c_str(), "rb");
  if (!f) return file_failure(ctx, "Cannot read", path, errno);
  std::string bytes;
  char buf[65536];
  std::size_t got;
  while ((got = std::fread(buf, 1, sizeof buf, f)) > 0) bytes.append(buf, got);
  // Taken before fclose, which may change errno.
  int e = std::ferror(f) ? errno : 0;
  std::fclose(f);
  if (e) return file_failure(ctx, "Cannot read", path, e);
  std::string_view text = bytes;
  // A leading UTF-8 byte order mark is dropped, so the script does not see it as a first
  // character.
  if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
  std::string engine = utf8_to_engine(text);
  duk_push_lstring(ctx, engine.data(), engine.size());
  return 1;
}

duk_ret_t write_text_body(duk_context* ctx) {
  duk_to_string(ctx, 0);
  // Both arguments are converted before the file is opened, because "wb" empties an existing file
  // and a throwing toString must not cost its contents.
  duk_to_string(ctx, 1);
  std::u16string path;
  std::string name;
  if (!path_argument(ctx, &path, &name)) return kThrow;
  duk_size_t n = 0;
  const char* p = duk_get_lstring(ctx, 1, &n);
  std::string bytes = engine_to_utf8(std::string_view(p, n));
  std::FILE* f = std::fopen(name.c_str(), "wb");
  if (!f) return file_failure(ctx, "Cannot write", path, errno);
  bool ok = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
  int e = ok ? 0 : errno;
  // Buffered bytes may reach the disk only on closing, so a full disk can show up first here. An
  // earlier write error keeps its own number.
  if (std::fclose(f) != 0 && ok) {
    ok = false;
    e = errno;
  }
  if (!ok) return file_failure(ctx, "Cannot write", path, e ? e : EIO);
  return 0;
}

duk_ret_t exit_body(duk_context* ctx) {
  // A missing code means success; anything else is converted as a script number, so "3" gives 3.
  int code = duk_is_undefined(ctx, 0) ? 0 : static_cast<int>(duk_to_int32(ctx, 0));
  // An exit status has eight bits: a code that does not fit must not wrap
  // round to 0 and read as success.
  if (code < 0 || code > 255) code = 255;
  HostState* s = state(ctx);
  // The flag is set before the throw, since run_script needs it to tell an exit from an uncaught
  // error.
  s->exiting = true;
  s->exit_code = code;
  push_exit_signal(ctx);
  return kThrow;
}

void install_globals(duk_context* ctx, const RunOptions& options) {
  duk_push_c_function(ctx, guarded<print_body>, DUK_VARARGS);
  duk_put_global_string(ctx, "print");

  duk_push_object(ctx);
  // The returned index is absolute and stays valid while the strings are pushed above the array.
  duk_idx_t args = duk_push_array(ctx);
  for (std::size_t i = 0; i < options.args.size(); ++i) {
    std::string engine = utf8_to_engine(options.args[i]);
    duk_push_lstring(ctx, engine.data(), engine.size());
    duk_put_prop_index(ctx, args, static_cast<duk_uarridx_t>(i));
  }
  duk_put_prop_string(ctx, -2, "args");
  duk_push_c_function(ctx, guarded<read_text_body>, 1);
  duk_put_prop_string(ctx, -2, "readText");
  duk_push_c_function(ctx, guarded<write_text_body>, 2);
  duk_put_prop_string(ctx, -2, "writeText");
  duk_push_c_function(ctx, guarded<exit_body>, 1);
  duk_put_prop_string(ctx, -2, "exit");
  duk_put_global_string(ctx, "host");

  install_automation(ctx);
}

struct SetupArgs {
  const RunOptions* options;
};

// Runs under duk_safe_call, so an engine error while the globals are built comes back as a result
// and does not reach the fatal handler.
duk_ret_t setup(duk_context* ctx, void* udata) {
  install_globals(ctx, *static_cast<SetupArgs*>(udata)->options);
  return 0;
}

// How an uncaught value is reported.
struct Report {
  // Holds when the thrown value has no number, and also when reading the value throws.
  std::uint32_t code = static_cast<std::uint32_t>(kScriptErrorCode);
  std::string description;  // engine bytes
};

// Appends " (file:line)" of the error at v to the string on the stack top,
// when the error has a position.
void append_position(duk_context* ctx, duk_idx_t v) {
  // v must be an absolute index, as the values pushed here would shift a negative one.
  duk_get_prop_string(ctx, v, "lineNumber");
  if (duk_is_number(ctx, -1)) {
    duk_get_prop_string(ctx, v, "fileName");
    duk_push_sprintf(ctx, " (%s:%ld)", duk_is_string(ctx, -1) ? duk_get_string(ctx, -1) : "?",
                     static_cast<long>(duk_get_int(ctx, -2)));
    // The two removals take out the file name and then the line, leaving the text and its suffix
    // side by side for duk_concat.
    duk_remove(ctx, -2);
    duk_remove(ctx, -2);
    duk_concat(ctx, 2);
  } else {
    duk_pop(ctx);
  }
}

// Reads the thrown value (the one argument; protected: its getters and
// toString may throw).
duk_ret_t describe_thrown(duk_context* ctx, void* udata) {
  auto* report = static_cast<Report*>(udata);
  const duk_idx_t v = 0;
  bool has_number = false;
  std::uint32_t code = static_cast<std::uint32_t>(kScriptErrorCode);
  if (duk_is_object(ctx, v)) {
    duk_get_prop_string(ctx, v, "number");
    if (duk_is_number(ctx, -1)) {
      has_number = true;
      // The conversion wraps to 32 bits, so -2147024809 and 2147942487 both give 0x80070057.
      code = static_cast<std::uint32_t>(duk_to_int32(ctx, -1));
    }
    duk_pop(ctx);
    duk_get_prop_string(ctx, v, "description");
    // A string description wins, as on errors from push_error. Without one, an error with a number
    // gives its bare message, and any other object its toString text, such as "TypeError: ...".
    bool has_description = duk_is_string(ctx, -1);
    if (!has_description) {
      duk_pop(ctx);
      if (has_number) {
        duk_get_prop_string(ctx, v, "message");
        duk_to_string(ctx, -1);
        append_position(ctx, v);
      } else {
        // A script error: its kind and text, and where it was raised.
        duk_dup(ctx, v);
        duk_to_string(ctx, -1);
        append_position(ctx, v);
      }
    } else {
      append_position(ctx, v);
    }
  } else {
    duk_dup(ctx, v);
    duk_to_string(ctx, -1);
  }
  duk_size_t n = 0;
  const char* p = duk_get_lstring(ctx, -1, &n);
  // Written last: if a getter or toString throws above, the report keeps its defaults and
  // run_script supplies a fixed text.
  report->code = code;
  report->description.assign(p ? p : "", p ? n : 0);
  return 0;
}

// The engine cannot go on after a fatal error and this handler must not return to it, so the
// process ends here without unwinding.
void fatal_handler(void* udata, const char* msg) {
  auto* s = static_cast<HostState*>(udata);
  std::FILE* err = (s && s->options) ? s->options->err : stderr;
  std::fprintf(err, "error: script engine failure: %s\n", msg ? msg : "(no message)");
  std::fflush(err);
  std::_Exit(kExitUncaught);
}

void report_timeout(const RunOptions& options) {
  std::fprintf(options.err, "error: the script ran longer than %g seconds and was stopped\n", options.timeout_seconds);
  std::fflush(options.err);
}

// Watches the script's running time: at the deadline it asks the host to
// unwind the script (at its next native call); a script still running a
// moment later (a loop that calls nothing) ends with the process, as
// nothing can stop the engine from outside.
class Watchdog {
 public:
  Watchdog(HostState& st, const RunOptions& options) {
    // Without a positive limit no thread starts, and the destructor finds nothing to join.
    if (options.timeout_seconds <= 0) return;
    thread_ = std::thread([this, &st, &options] {
      using namespace std::chrono;
      const auto deadline = steady_clock::now() + duration_cast<steady_clock::duration>(
                                                      duration<double>(options.timeout_seconds));
      std::unique_lock<std::mutex> lock(mutex_);
      // The predicate covers spurious wake-ups and a script that finishes before the wait begins;
      // true means it ended in time.
      if (wake_.wait_until(lock, deadline, [this] { return done_; })) return;
      st.timed_out = true;
      // Waiting releases the lock, so the destructor can still set done_ during this half second
      // and spare the process.
      if (wake_.wait_for(lock, milliseconds(500), [this] { return done_; })) return;
      // _exit does not flush stdio buffers, so the output and the message are flushed by hand
      // first.
      std::fflush(options.out);
      report_timeout(options);
      ::_exit(kExitUncaught);
    });
  }
  ~Watchdog() {
    if (!thread_.joinable()) return;
    {
      // Setting done_ under the lock keeps the watcher from missing it between its test and its
      // sleep. The join below then ensures that the thread no longer uses the HostState or the
      // options.
      std::lock_guard<std::mutex> lock(mutex_);
      done_ = true;
    }
    wake_.notify_one();
    thread_.join();
  }

 private:
  std::mutex mutex_;
  std::condition_variable wake_;
  bool done_ = false;
  std::thread thread_;
};

}  // namespace

// Failures before the script runs give kExitCannotCompile; a timeout, an uncaught value or lost
// output gives kExitUncaught. A code from host.exit takes precedence over a timeout or a thrown
// value.
int run_script(const std::string& source, const std::string& name, const RunOptions& options) {
  // Must outlive the heap, which keeps a pointer to it.
  HostState st;
  st.options = &options;
  duk_context* ctx = duk_create_heap(nullptr, nullptr, nullptr, &st, fatal_handler);
  if (!ctx) {
    std::fprintf(options.err, "error: cannot start the script engine\n");
    return kExitCannotCompile;
  }
  int status = 0;
  SetupArgs setup_args{&options};
  if (duk_safe_call(ctx, setup, &setup_args, 0, 1) != DUK_EXEC_SUCCESS) {
    std::fprintf(options.err, "error: cannot start the script engine: %s\n", duk_safe_to_string(ctx, -1));
    status = kExitCannotCompile;
  } else {
    duk_pop(ctx);
    std::string engine_name = utf8_to_engine(name);
    // The compile call takes the file name from the stack top and leaves the function or the error
    // in its place. Error positions later show this name.
    duk_push_lstring(ctx, engine_name.data(), engine_name.size());
    if (duk_pcompile_lstring_filename(ctx, 0, source.data(), source.size()) != 0) {
      std::string why = engine_to_utf8(duk_safe_to_string(ctx, -1));
      std::fprintf(options.err, "error: %s: %s\n", name.c_str(), why.c_str());
      status = kExitCannotCompile;
    } else {
      bool failed;
      {
        // The inner scope ends the watchdog, and joins its thread, before the flags are read.
        Watchdog watchdog(st, options);
        failed = duk_pcall(ctx, 0) != DUK_EXEC_SUCCESS;
      }
      // Also applies when the script returned by itself after the deadline but within the half
      // second of grace.
      if (st.timed_out && !st.exiting) {
        report_timeout(options);
        status = kExitUncaught;
      } else if (failed && !st.exiting) {
        Report report;
        // Takes the thrown value as its one argument and leaves one result, so a single pop clears
        // the stack whether or not it succeeds.
        if (duk_safe_call(ctx, describe_thrown, &report, 1, 1) != DUK_EXEC_SUCCESS) report.description = "uncaught exception";
        duk_pop(ctx);
        std::string text = engine_to_utf8(report.description);
        std::fprintf(options.err, "error: 0x%08x: %s\n", static_cast<unsigned>(report.code), text.c_str());
        status = kExitUncaught;
      }
    }
    // host.exit(3) makes duk_pcall report a failure, yet the status is 3.
    if (st.exiting) status = st.exit_code;
  }
  // A script whose printed lines were lost has not succeeded.
  if ((std::fflush(options.out) != 0 || std::ferror(options.out)) && st.output_errno == 0)
    st.output_errno = errno ? errno : EIO;
  // Only a success is turned into a failure: a script that ended with status 3 keeps it even if
  // output was lost.
  if (st.output_errno != 0 && status == 0) {
    std::fprintf(options.err, "error: cannot write standard output: %s\n", std::strerror(st.output_errno));
    status = kExitUncaught;
  }
  std::fflush(options.err);
  // Destroying the heap runs finalizers, which can still reach the HostState, so its records are
  // released only afterwards.
  duk_destroy_heap(ctx);
  release_records(st);
  return status;
}

int run_script_file(const std::string& path, const RunOptions& options) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) {
    std::fprintf(options.err, "error: cannot read %s: %s\n", path.c_str(), std::strerror(errno));
    return kExitCannotCompile;
  }
  std::string source;
  char buf[65536];
  std::size_t got;
  while ((got = std::fread(buf, 1, sizeof buf, f)) > 0) source.append(buf, got);
  bool failed = std::ferror(f);
  // Saved before fclose can change it; it is used only if the read failed.
  int e = errno;
  std::fclose(f);
  if (failed) {
    std::fprintf(options.err, "error: cannot read %s: %s\n", path.c_str(), std::strerror(e));
    return kExitCannotCompile;
  }
  // The path doubles as the script's name in compile errors and error positions.
  return run_script(source, path, options);
}

}  // namespace zenq::script
