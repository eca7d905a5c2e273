// The script host: runs a page script (JavaScript, on duktape) against the
// automation objects of the class registry, with the surface page scripts
// expect:
//
//   new ActiveXObject(progid)   an object by programmatic identifier
//                               (CLSIDFromProgID, CoCreateInstance)
//   obj.Prop, obj.Prop = v      property reads and writes through
//                               GetIDsOfNames/Invoke
//   obj.Method(a, b)            methods and properties with parameters;
//                               omitted trailing arguments take the declared
//                               defaults
//   obj["[DISPID=n]"]           any member by its dispatch identifier
//   new Enumerator(coll)        atEnd(), moveNext(), item(), moveFirst() over
//                               the collection's _NewEnum
//   print(...)                  arguments joined by spaces, one line, UTF-8
//   host.args                   the script's arguments (strings)
//   host.readText(path)         a UTF-8 file as a string
//   host.writeText(path, text)  a string into a UTF-8 file (created or
//                               replaced)
//   host.exit(code)             ends the script with that exit status (0-255;
//                               any other code gives 255)
//
// Values: page strings are strings (a null one reads as ""), numbers whole
// and within 32 bits go as 32-bit integers and others as doubles, booleans,
// dates as Date objects (automation dates are local wall-clock time),
// objects as wrapped objects (null stays null), empty as undefined.
//
// A failing call throws an Error whose number is the result code (signed
// 32-bit) and whose description and message are the error record's
// description, or a generic text naming the code when there is none.
#pragma once

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "platform/com/unknown.h"

namespace zenq::script {

// What a failing ActiveXObject throws, whatever the cause, as a page's
// script engine reports it.
inline constexpr HRESULT kCannotCreateObject = hresult(0x800A01AD);
inline constexpr char16_t kCannotCreateObjectText[] = u"Automation server can't create object";

// The result code reported for a script error that carries no number of its
// own (a JavaScript TypeError, a thrown string).
inline constexpr HRESULT kScriptErrorCode = E_FAIL;

// Exit statuses.
inline constexpr int kExitUncaught = 1;      // an exception reached the top
inline constexpr int kExitCannotCompile = 2;  // the script cannot be read or compiled

struct RunOptions {
  std::vector<std::string> args;  // host.args (UTF-8)
  std::FILE* out = stdout;        // print
  std::FILE* err = stderr;        // the uncaught-exception report
  // Called on every object ActiveXObject creates, before the script sees it
  // (the container's work on a new control: object safety, property bag);
  // a failure fails the creation.
  std::function<HRESULT(IUnknown* object)> on_create;
  // Stops a script that runs longer (0: no limit): the next call it makes
  // into the host unwinds it, and one that makes none within a moment is
  // ended with the process. Either way err gets "error: the script ran
  // longer than N seconds and was stopped" and the status is kExitUncaught.
  double timeout_seconds = 0;
};

// Runs the script (UTF-8 source; name is used in messages). Returns 0 when
// the script ends, host.exit's code, kExitUncaught after reporting
// "error: 0x%08x: description" on err, or kExitCannotCompile after
// reporting why on err.
int run_script(const std::string& source, const std::string& name, const RunOptions& options);

// Reads the file and runs it; a file that cannot be read gives kExitCannotCompile.
int run_script_file(const std::string& path, const RunOptions& options);

}  // namespace zenq::script
