// zenq log [--since DATE] [--json] | zenq log --clear: the key-use log of the
// current user's profile (platform/keylog/keylog.h).
#include <cinttypes>
#include <cstdio>
#include <string>
#include <vector>

#include "control/prompts.h"
#include "host/cli_util.h"
#include "host/commands.h"
#include "platform/json.h"
#include "platform/keylog/keylog.h"
#include "platform/ui/settings.h"
#include "platform/ui/windows.h"
#include "platform/utf.h"

namespace {

// Parses the arguments, then either prints stored key-use entries or empties the log after a
// yes/no box. Listing fetches the entries, formats them into one string as tab-separated text or
// JSON, and writes that string once. Clearing applies the UI settings, counts the entries, shows
// the box, restores the settings and deletes only on a yes. Options of one mode are refused in the
// other before the log is touched.
constexpr char kCommand[] = "log";

// The caller picks the stream: stdout when help was asked for, stderr after a bad command line, so
// that a script reading the listing never takes usage text for entries.
void log_usage(std::FILE* out) {
  std::fprintf(out,
               "usage: zenq log [--since DATE] [--json]\n"
               "       zenq log --clear [--answers LIST] [--ui-log FILE]\n"
               "\n"
               "Lists the key-use log of the current user's profile, oldest first: every\n"
               "signature, decryption, export, import and removal a page or script asked for,\n"
               "allowed or refused. Each line holds, separated by tabs: the time (UTC), the\n"
               "operation, the method, the result code (\"unfinished\" when the call never\n"
               "ended), the user's answers (\"-\" when not asked), the requester, the\n"
               "certificate's SHA-1 thumbprint and its subject.\n"
               "\n"
               "options:\n"
               "  --since DATE    only entries at or after DATE (UTC): YYYY-MM-DD, optionally\n"
               "                  followed by THH:MM or THH:MM:SS\n"
               "  --json          one JSON object a line instead (id, time, requester,\n"
               "                  operation, method, thumbprint, subject, answer, result;\n"
               "                  answer and result are null when absent)\n"
               "  --clear         empties the log after the user agrees in a yes/no box\n"
               "  --answers LIST  answer that box from LIST (yes or no), as zenq run does\n"
               "  --ui-log FILE   log the box, one JSON object a line\n"
               "\n"
               "The log keeps the newest key-log-max-entries entries (policy.conf of the\n"
               "profile; default 10000).\n");
}

std::string text_line(const zenq::keylog::Entry& e) {
  auto field = [](const std::string& s) { return zenq_cli::shown(zenq::utf::utf8_to_utf16(s)); };
  // Sixteen bytes hold the longest content: "unfinished" and a formatted code such as 0x00000005
  // are each ten characters plus the terminator. The word stays when the entry has no result.
  char result[16] = "unfinished";
  if (e.result) std::snprintf(result, sizeof result, "0x%08" PRIx32, *e.result);
  std::string line = e.time + '\t' + e.operation + '\t' + field(e.method) + '\t' + result + '\t';
  line += e.answer ? field(*e.answer) : std::string("-");
  line += '\t' + field(e.requester) + '\t' + (e.thumbprint.empty() ? std::string("-") : e.thumbprint) + '\t' +
          field(e.subject) + '\n';
  return line;
}

// Differs from the text form in how it shows gaps: an empty thumbprint stays "" instead of "-",
// and a missing answer or result is a bare null. The result is an unquoted decimal number, so a
// code of 16 reads 16 here and 0x00000010 in the text line.
std::string json_line(const zenq::keylog::Entry& e) {
  using zenq::json::quote_utf8;
  std::string line = "{\"id\":" + std::to_string(e.id) + ",\"time\":" + quote_utf8(e.time) +
                     ",\"requester\":" + quote_utf8(e.requester) + ",\"operation\":" + quote_utf8(e.operation) +
                     ",\"method\":" + quote_utf8(e.method) + ",\"thumbprint\":" + quote_utf8(e.thumbprint) +
                     ",\"subject\":" + quote_utf8(e.subject) +
                     ",\"answer\":" + (e.answer ? quote_utf8(*e.answer) : std::string("null")) +
                     ",\"result\":" + (e.result ? std::to_string(*e.result) : std::string("null")) + "}\n";
  return line;
}

int clear_log(const HostUiSettings& ui_settings, bool answers_given) {
  // Works on a copy because the backend is filled in here, while the caller's settings are const.
  HostUiSettings ui = ui_settings;
  ui.backend = ChooseUiBackend(answers_given, ui.terminal_device);
  std::string error;
  if (!ApplyHostUiSettings(ui, &error)) {
    zenq_cli::fail_line(kCommand, error);
    return zenq_cli::kUsage;
  }
  std::int64_t count = 0;
  if (DWORD e = zenq::keylog::Count(&count); e != ERROR_SUCCESS) {
    // Once the settings have been applied, each way out has to reset them; this early return does
    // it itself, the other paths do it right after the box.
    ResetHostUiSettings();
    zenq_cli::fail_line(kCommand, "cannot read the key-use log: " + zenq_cli::error_value_text(e));
    return zenq_cli::kFailed;
  }
  // The box says that the key-use log, with this many entries, will be emptied for good, and asks
  // whether to go on. The count is read before the box opens, so it can differ from the number
  // removed if entries are added meanwhile.
  const std::u16string text = u"将清空密钥使用记录（共 " + zenq::utf::utf8_to_utf16(std::to_string(count)) +
                              u" 条），清空后无法恢复。是否继续？";
  const int answer = MessageBoxW(nullptr, text.c_str(), kPromptTitle, MB_YESNO | MB_ICONQUESTION);
  ResetHostUiSettings();
  // Only an explicit yes goes on. A no and a box that failed to show (MessageBoxW returns 0) both
  // leave the log as it was and give the same exit status; just the message tells them apart.
  if (answer != IDYES) {
    zenq_cli::fail_line(kCommand, answer == IDNO ? "not cleared: the user said no"
                                                 : "not cleared: the confirmation could not be shown");
    return zenq_cli::kFailed;
  }
  std::int64_t removed = 0;
  if (DWORD e = zenq::keylog::Clear(&removed); e != ERROR_SUCCESS) {
    zenq_cli::fail_line(kCommand, "cannot clear the key-use log: " + zenq_cli::error_value_text(e));
    return zenq_cli::kFailed;
  }
  std::printf("%" PRId64 " entries removed\n", removed);
  return 0;
}

}  // namespace

ZENQ_COMMAND(log, "list (or clear) the log of every use of the user's keys") {
  bool json = false, clear = false, help = false;
  // Optionals keep an option that was not given apart from one given with an empty value; the
  // checks below rely on that.
  std::optional<std::string_view> since, answers, ui_log;
  std::vector<std::string_view> positional;
  std::string error;
  if (!zenq_cli::parse_command_line(argc, argv, 1, {{"--json", &json}, {"--clear", &clear}, {"--help", &help}},
                                    {{"--since", &since}, {"--answers", &answers}, {"--ui-log", &ui_log}},
                                    &positional, &error)) {
    zenq_cli::fail_line(kCommand, error);
    log_usage(stderr);
    return zenq_cli::kUsage;
  }
  // Comes before the checks on combinations, so --help together with --clear and --json still
  // prints the usage and returns 0.
  if (help) {
    log_usage(stdout);
    return 0;
  }
  auto usage_error = [](const std::string& why) {
    zenq_cli::fail_line(kCommand, why);
    log_usage(stderr);
    return zenq_cli::kUsage;
  };
  if (!positional.empty()) return usage_error("unexpected argument '" + std::string(positional[0]) + "'");
  if (clear) {
    if (json || since) return usage_error("--clear takes neither --json nor --since");
    HostUiSettings ui;
    if (answers && !ParseUiAnswers(*answers, &ui.answers, &error)) return usage_error("--answers: " + error);
    if (ui_log) {
      if (ui_log->empty()) return usage_error("--ui-log needs a file name");
      ui.ui_log_path = std::string(*ui_log);
    }
    // Passes whether --answers was given, not whether the parsed list holds anything, since that
    // choice decides the UI backend.
    return clear_log(ui, answers.has_value());
  }
  if (answers || ui_log) return usage_error("--answers and --ui-log go with --clear");
  // Stays empty without --since, and List then receives an empty start time.
  std::string from;
  if (since && !zenq::keylog::ParseTime(*since, &from))
    return usage_error("--since takes a date: YYYY-MM-DD, optionally with THH:MM or THH:MM:SS");
  std::vector<zenq::keylog::Entry> entries;
  if (DWORD e = zenq::keylog::List(from, &entries); e != ERROR_SUCCESS) {
    zenq_cli::fail_line(kCommand, "cannot read the key-use log: " + zenq_cli::error_value_text(e));
    return zenq_cli::kFailed;
  }
  // The output is built in full before anything is written, so a failed read leaves stdout empty.
  // A log without entries gives an empty string and still ends with status 0.
  std::string out;
  for (const auto& entry : entries) out += json ? json_line(entry) : text_line(entry);
  if (!zenq_cli::write_stdout(out)) return zenq_cli::kFailed;
  return 0;
}
