// The desktop module: GTK 3 windows for the UI layer's boxes, dialogs, file
// dialogs, passphrase prompt and certificate viewer. The UI layer loads it
// the first time it has something to show; the toolkit then runs on a thread
// of its own, and every caller waits there for the user's answer, so that
// elements stay modal for the caller whatever thread it is on.
//
// Texts arrive already made safe to show (control and direction characters
// visible) and are set as plain text: nothing here is read as markup. Only the
// mnemonics of the system's own button labels ('&' before a letter) are
// turned into the toolkit's.
#include <gtk/gtk.h>
#ifdef GDK_WINDOWING_X11
#include <gdk/gdkx.h>
#endif

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/ui/desktop_abi.h"

namespace {

// These two codes are also indices into button_label's tables, and the only ones a template
// dialog's buttons can answer with.
constexpr std::int32_t kOk = 1;
constexpr std::int32_t kCancel = 2;
constexpr std::uint32_t kDefPushButton = 0x0001;  // BS_DEFPUSHBUTTON
constexpr std::uint32_t kReadOnly = 0x0800;       // ES_READONLY
constexpr std::uint32_t kVScroll = 0x00200000;    // WS_VSCROLL
// Two bits, and both must be set: test with (style & kNoWordWrap) == kNoWordWrap, since a plain &
// would also accept a style that has just one of them.
constexpr std::uint32_t kNoWordWrap = 0x000C;     // SS_LEFTNOWORDWRAP

// Shared by the callers' threads and the toolkit's, under mutex. started is set by the first
// open_display, ready once toolkit_thread knows how initialisation went, and ok and error hold
// that outcome from then on.
struct State {
  std::mutex mutex;
  std::condition_variable ready_cv;
  bool started = false;
  bool ready = false;
  bool ok = false;
  std::string error;
  ZenqDesktopShownHook hook = nullptr;
  void* hook_context = nullptr;
};

// Never destroyed: the toolkit's thread may outlive static destruction.
State& state() {
  static State* s = new State;
  return *s;
}

void toolkit_thread() {
  // The host's locale (number formats, messages) stays as the host set it.
  gtk_disable_setlocale();
  // gtk_init_check returns false when there is no usable display, where gtk_init would end the
  // host's process.
  bool ok = gtk_init_check(nullptr, nullptr);
  State& s = state();
  {
    // The outcome is stored in one locked step, so a caller woken in open_display sees ok and
    // error together with ready.
    std::lock_guard lock(s.mutex);
    s.ready = true;
    s.ok = ok;
    if (!ok) {
      const char* x = std::getenv("DISPLAY");
      const char* w = std::getenv("WAYLAND_DISPLAY");
      s.error = std::string("cannot open the display") + (x && *x ? std::string(" ") + x : std::string()) +
                (w && *w ? std::string(" (Wayland ") + w + ")" : std::string());
    }
  }
  s.ready_cv.notify_all();
  // The loop runs here for as long as the process uses the toolkit. Without a display the thread
  // ends, but started stays true, so later calls get the same error and no second attempt is made.
  if (ok) gtk_main();
}

// Starts the toolkit on the first call and waits for the outcome; later calls find ready set and
// return at once. Returns 1 when elements can be shown, else 0 with the reason cut to error_size.
std::int32_t open_display(char* error, std::size_t error_size) {
  State& s = state();
  std::unique_lock lock(s.mutex);
  if (!s.started) {
    s.started = true;
    std::thread(toolkit_thread).detach();
  }
  s.ready_cv.wait(lock, [&s] { return s.ready; });
  if (!s.ok && error && error_size) std::snprintf(error, error_size, "%s", s.error.c_str());
  return s.ok ? 1 : 0;
}

// The hook and its context change together under the lock, so report_shown cannot pair a new hook
// with an old context. A null hook switches the reports off.
void set_shown_hook(ZenqDesktopShownHook hook, void* context) {
  State& s = state();
  std::lock_guard lock(s.mutex);
  s.hook = hook;
  s.hook_context = context;
}

// ---- one element on the screen ----

struct Job {
  // A job lives on the stack of the caller waiting in show(). After it is queued, the toolkit's
  // thread alone works on its fields until done is set; request and reply are borrowed from that
  // same caller.
  const ZenqDesktopRequest* request = nullptr;
  ZenqDesktopReply* reply = nullptr;
  std::mutex mutex;
  std::condition_variable cv;
  bool done = false;
  GtkWidget* window = nullptr;
  // What Enter answers when the focus is not on a button; button_row and show_dialog set it from
  // the default button.
  std::int32_t default_code = kOk;
  bool notice_pending = false;  // a file dialog's refusal notice is up first
  GtkWidget* entry = nullptr;   // the passphrase prompt's hidden entry
};

void show_chooser(Job* job);

// The answer: the window goes, the caller wakes. The job belongs to the
// caller and must not be touched once done is set.
void finish(Job* job, std::int32_t code, const char* path = nullptr) {
  // This comes before the window is destroyed, because the entry is a child of the window and its
  // text goes with it.
  if (job->entry) {
    // The passphrase leaves only on OK; the entry's buffer overwrites what
    // it held when its text is replaced.
    if (code == kOk) job->reply->secret = strdup(gtk_entry_get_text(GTK_ENTRY(job->entry)));
    gtk_entry_set_text(GTK_ENTRY(job->entry), "");
    job->entry = nullptr;
  }
  if (job->window) {
    GtkWidget* w = job->window;
    // Cleared before the destroy, so a handler that runs during it finds no window left to destroy
    // a second time.
    job->window = nullptr;
    gtk_widget_destroy(w);
  }
  // The answer belonged to the refusal notice, not to the file dialog. Whatever the button was,
  // the code is dropped and the chooser opens while the caller goes on waiting; with the flag
  // cleared, the chooser's own answer gets past this point.
  if (job->notice_pending) {
    job->notice_pending = false;
    show_chooser(job);
    return;
  }
  // The reply must be complete before done is set below, since the caller may read it as soon as
  // it sees done.
  job->reply->shown = 1;
  job->reply->button = code;
  // Copied, because the string passed in by on_chooser_response lives only until that handler
  // returns.
  job->reply->path = path ? strdup(path) : nullptr;
  {
    std::lock_guard lock(job->mutex);
    job->done = true;
  }
  job->cv.notify_all();
}

// Ends a job that could not be shown: the caller wakes as it does after finish(), but finds shown
// at 0 and the reason, cut to the size of the reply's error field.
void fail(Job* job, const char* why) {
  if (job->window) {
    gtk_widget_destroy(job->window);
    job->window = nullptr;
  }
  job->reply->shown = 0;
  std::snprintf(job->reply->error, sizeof job->reply->error, "%s", why);
  {
    std::lock_guard lock(job->mutex);
    job->done = true;
  }
  job->cv.notify_all();
}

// "确认(&O)" -> "确认(_O)"; "&&" is a literal '&', '_' a literal '_'.
std::string mnemonic(const char* text) {
  // Traced: "A_B && C(&D)" gives "A__B & C(_D)". The underscore is doubled because the toolkit
  // would otherwise take it as a mnemonic mark. A null text gives an empty label.
  std::string out;
  for (const char* p = text ? text : ""; *p; ++p) {
    if (*p == '&') {
      // Reading p[1] is fine even on the last character, where it is the terminating zero.
      if (p[1] == '&') {
        out += '&';
        ++p;
      } else {
        out += '_';
      }
    } else if (*p == '_') {
      out += "__";
    } else {
      out += *p;
    }
  }
  return out;
}

// The code is the index, so both tables must keep the same order and the unused entry 0. Language
// 1 picks the Chinese labels, other values the English ones. The '&' marks are still in the text
// and are turned by mnemonic() in new_button.
const char* button_label(std::int32_t code, std::int32_t language) {
  static const char* const english[] = {"", "OK", "Cancel", "&Abort", "&Retry", "&Ignore", "&Yes", "&No"};
  static const char* const chinese[] = {"", "确定", "取消", "中止(&A)", "重试(&R)", "忽略(&I)", "是(&Y)", "否(&N)"};
  // Codes come from the request; one outside 1 to 7 would read past the tables.
  if (code < 1 || code > 7) return "?";
  return language == 1 ? chinese[code] : english[code];
}

// ---- telling a watcher that a window is up ----

gboolean report_shown(gpointer data) {
  // Runs from the idle queue some time after the first draw. The user may have answered by then;
  // on_drawn's reference keeps the object valid, and the mapped test skips a window that is
  // already gone.
  GtkWidget* w = GTK_WIDGET(data);
  if (!gtk_widget_get_mapped(w)) return G_SOURCE_REMOVE;
  ZenqDesktopShownHook hook;
  void* context;
  {
    // The hook is copied under the lock and called after it is released, so a hook that itself
    // calls set_shown_hook does not block on a mutex its own thread holds.
    State& s = state();
    std::lock_guard lock(s.mutex);
    hook = s.hook;
    context = s.hook_context;
  }
  if (!hook) return G_SOURCE_REMOVE;
  // Everything drawn so far is on the display before the watcher looks.
  gdk_display_sync(gtk_widget_get_display(w));
  // Stays 0 where the window is not an X11 one, for example on Wayland, so a watcher must be ready
  // for a window without an id.
  std::uint64_t id = 0;
#ifdef GDK_WINDOWING_X11
  GdkWindow* gw = gtk_widget_get_window(w);
  if (gw && GDK_IS_X11_WINDOW(gw)) id = gdk_x11_window_get_xid(gw);
#endif
  const char* title = gtk_window_get_title(GTK_WINDOW(w));
  hook(context, id, title ? title : "");
  return G_SOURCE_REMOVE;
}

gboolean on_drawn(GtkWidget* w, cairo_t*, gpointer) {
  // Every repaint comes through here; the mark on the window lets only the first one queue a
  // report. The queued call holds a reference of its own, which g_object_unref gives back when the
  // source is removed.
  if (!g_object_get_data(G_OBJECT(w), "zenq-drawn")) {
    g_object_set_data(G_OBJECT(w), "zenq-drawn", GINT_TO_POINTER(1));
    // The report waits for the idle queue, so that the drawing now under way is finished before
    // the watcher is told.
    g_idle_add_full(G_PRIORITY_DEFAULT_IDLE, report_shown, g_object_ref(w), g_object_unref);
  }
  return FALSE;
}

gboolean on_mapped(GtkWidget* w, GdkEvent*, gpointer) {
  // A prompt the user must answer comes to the front with the keyboard.
  if (GdkWindow* gw = gtk_widget_get_window(w)) gdk_window_focus(gw, GDK_CURRENT_TIME);
  return FALSE;
}

void watch(GtkWidget* w) {
  // Connected after the default handler, so the window has drawn its children by the time on_drawn
  // runs.
  g_signal_connect_after(w, "draw", G_CALLBACK(on_drawn), nullptr);
  g_signal_connect(w, "map-event", G_CALLBACK(on_mapped), nullptr);
}

// ---- windows of our own: boxes, dialogs, the viewer ----

gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
  // Returning TRUE stops the toolkit from destroying the window by itself, which would leave the
  // caller waiting without an answer. When escape_button is 0 there is no code for closing, and
  // the request to close is ignored.
  auto* job = static_cast<Job*>(data);
  if (job->request->escape_button) finish(job, job->request->escape_button);
  return TRUE;  // the window goes with the answer, or stays
}

// Runs before the window passes the key to the focused widget. That is why Enter in a dialog's
// multi-line text box answers the dialog and does not add a line, and why Escape works wherever
// the focus is.
gboolean on_key(GtkWidget* w, GdkEventKey* event, gpointer data) {
  auto* job = static_cast<Job*>(data);
  if (event->keyval == GDK_KEY_Escape) {
    if (job->request->escape_button) finish(job, job->request->escape_button);
    return TRUE;
  }
  if (event->keyval == GDK_KEY_Return || event->keyval == GDK_KEY_KP_Enter || event->keyval == GDK_KEY_ISO_Enter) {
    // A focused button takes Enter itself; elsewhere (the dialog's text box)
    // Enter presses the default button.
    GtkWidget* focus = gtk_window_get_focus(GTK_WINDOW(w));
    // FALSE hands the key on, so the focused button is pressed: with the focus on No, Enter
    // answers No even when Yes is the default.
    if (focus && GTK_IS_BUTTON(focus)) return FALSE;
    // An empty passphrase is no answer: OK waits for one.
    if (job->entry && gtk_entry_get_text_length(GTK_ENTRY(job->entry)) == 0) return TRUE;
    // finish() may wake the caller and end the job's life, so job must not be used after this
    // call; TRUE ends the handling of the key.
    finish(job, job->default_code);
    return TRUE;
  }
  return FALSE;
}

void on_clicked(GtkButton* button, gpointer data) {
  auto* job = static_cast<Job*>(data);
  // The code was put on the button by new_button. The job may be gone when finish() returns, so
  // nothing follows it here.
  finish(job, GPOINTER_TO_INT(g_object_get_data(G_OBJECT(button), "zenq-code")));
}

// Makes the empty window shared by boxes, dialogs, the viewer and the passphrase prompt, and
// stores it in the job so that finish() can take it down. The caller fills it and then calls
// present().
GtkWidget* new_window(Job* job) {
  GtkWidget* w = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWindow* win = GTK_WINDOW(w);
  gtk_window_set_title(win, job->request->title);
  gtk_window_set_modal(win, TRUE);
  gtk_window_set_type_hint(win, GDK_WINDOW_TYPE_HINT_DIALOG);
  gtk_window_set_resizable(win, FALSE);
  gtk_window_set_position(win, GTK_WIN_POS_CENTER);
  gtk_window_set_keep_above(win, TRUE);
  // The close button is offered only when closing has an answer, in step with on_delete and
  // on_key, which ignore closing and Escape when escape_button is 0.
  gtk_window_set_deletable(win, job->request->escape_button != 0);
  g_signal_connect(w, "delete-event", G_CALLBACK(on_delete), job);
  g_signal_connect(w, "key-press-event", G_CALLBACK(on_key), job);
  watch(w);
  job->window = w;
  return w;
}

GtkWidget* new_button(Job* job, const char* label, std::int32_t code) {
  GtkWidget* b = gtk_button_new_with_mnemonic(mnemonic(label).c_str());
  // Stored on the widget itself, so one handler serves all buttons and needs no table of them.
  g_object_set_data(G_OBJECT(b), "zenq-code", GINT_TO_POINTER(code));
  g_signal_connect(b, "clicked", G_CALLBACK(on_clicked), job);
  return b;
}

GtkWidget* plain_label(const char* text) {
  GtkWidget* l = gtk_label_new(nullptr);
  gtk_label_set_text(GTK_LABEL(l), text);  // never markup, never mnemonics
  return l;
}

// A scrolled frame without a border of its own around child.
GtkWidget* scrolled(GtkWidget* child, GtkPolicyType horizontal, GtkPolicyType vertical) {
  GtkWidget* sw = gtk_scrolled_window_new(nullptr, nullptr);
  gtk_scrolled_window_set_policy(GTK_SCROLLED_WINDOW(sw), horizontal, vertical);
  gtk_scrolled_window_set_shadow_type(GTK_SCROLLED_WINDOW(sw), GTK_SHADOW_NONE);
  // A scroll bar that is always drawn tells there is more to read.
  gtk_scrolled_window_set_overlay_scrolling(GTK_SCROLLED_WINDOW(sw), FALSE);
  // A child that cannot scroll by itself, such as a label, is wrapped in a viewport by this call,
  // while a text view is not; hence the type test before the viewport's frame is removed.
  gtk_container_add(GTK_CONTAINER(sw), child);
  if (GtkWidget* viewport = gtk_bin_get_child(GTK_BIN(sw)); viewport && GTK_IS_VIEWPORT(viewport))
    gtk_viewport_set_shadow_type(GTK_VIEWPORT(viewport), GTK_SHADOW_NONE);
  return sw;
}

// A child cut to its template rectangle, as the platform cuts a control's
// text to the control.
GtkWidget* clipped(GtkWidget* child, int width, int height) {
  // With the external policy no bars are drawn and the child's size does not push the frame
  // larger, so a text longer than its rectangle is cut off at the edge and does not shift or cover
  // its neighbours.
  GtkWidget* sw = scrolled(child, GTK_POLICY_EXTERNAL, GTK_POLICY_EXTERNAL);
  gtk_widget_set_size_request(sw, width, height);
  return sw;
}

// Null means no icon, and show_message_box then leaves out the image and its space.
const char* icon_name(std::int32_t icon) {
  switch (icon) {
    case zenq_desktop_icon_error: return "dialog-error";
    case zenq_desktop_icon_question: return "dialog-question";
    case zenq_desktop_icon_warning: return "dialog-warning";
    case zenq_desktop_icon_information: return "dialog-information";
    default: return nullptr;
  }
}

// The button row of boxes and the viewer: the platform's buttons in order,
// the default one focused.
GtkWidget* button_row(Job* job, const std::int32_t* codes, std::size_t count, std::size_t default_index,
                      GtkWidget** default_button) {
  // *default_button is written only when default_index is below count. Callers start it at null,
  // which present() accepts; default_code then keeps the value it had.
  GtkWidget* row = gtk_button_box_new(GTK_ORIENTATION_HORIZONTAL);
  gtk_button_box_set_layout(GTK_BUTTON_BOX(row), GTK_BUTTONBOX_END);
  gtk_box_set_spacing(GTK_BOX(row), 8);
  for (std::size_t i = 0; i < count; ++i) {
    GtkWidget* b = new_button(job, button_label(codes[i], job->request->language), codes[i]);
    // A minimum width of 88 pixels gives short labels equal buttons; -1 leaves the height to the
    // theme.
    gtk_widget_set_size_request(b, 88, -1);
    gtk_container_add(GTK_CONTAINER(row), b);
    if (i == default_index) {
      gtk_widget_set_can_default(b, TRUE);
      *default_button = b;
      job->default_code = codes[i];
    }
  }
  return row;
}

// Call it last, once the content is in the window: the default button and the focus belong to the
// top-level window, so both widgets must already be inside it. Either may be null.
void present(Job* job, GtkWidget* default_button, GtkWidget* focus) {
  gtk_widget_show_all(job->window);
  if (default_button) gtk_widget_grab_default(default_button);
  if (focus) gtk_widget_grab_focus(focus);
  gtk_window_present(GTK_WINDOW(job->window));
}

// Text, icon and buttons are parameters and not read from the request, because the refusal notice
// of a file dialog is shown through here with its own text and a single OK.
void show_message_box(Job* job, const char* text, std::int32_t icon, const std::int32_t* codes, std::size_t count,
                      std::size_t default_index) {
  GtkWidget* w = new_window(job);
  GtkWidget* outer = gtk_box_new(GTK_ORIENTATION_VERTICAL, 16);
  gtk_container_set_border_width(GTK_CONTAINER(outer), 16);
  GtkWidget* body = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 16);
  if (const char* name = icon_name(icon)) {
    GtkWidget* image = gtk_image_new_from_icon_name(name, GTK_ICON_SIZE_DIALOG);
    gtk_widget_set_valign(image, GTK_ALIGN_START);
    gtk_box_pack_start(GTK_BOX(body), image, FALSE, FALSE, 0);
  }
  GtkWidget* label = plain_label(text);
  gtk_label_set_line_wrap(GTK_LABEL(label), TRUE);
  gtk_label_set_line_wrap_mode(GTK_LABEL(label), PANGO_WRAP_WORD_CHAR);
  gtk_label_set_max_width_chars(GTK_LABEL(label), 64);
  gtk_label_set_xalign(GTK_LABEL(label), 0);
  gtk_widget_set_valign(label, GTK_ALIGN_CENTER);
  // However long a page makes the text, the buttons stay on the screen.
  GtkWidget* scroll = scrolled(label, GTK_POLICY_NEVER, GTK_POLICY_AUTOMATIC);
  // A scrolled frame would otherwise ask for very little space. By passing on the label's natural
  // size it fits short texts closely: a label 200 pixels high gets 200, one of 2000 gets the
  // maximum of 480 and a scroll bar.
  gtk_scrolled_window_set_propagate_natural_width(GTK_SCROLLED_WINDOW(scroll), TRUE);
  gtk_scrolled_window_set_propagate_natural_height(GTK_SCROLLED_WINDOW(scroll), TRUE);
  gtk_scrolled_window_set_max_content_height(GTK_SCROLLED_WINDOW(scroll), 480);
  gtk_widget_set_valign(scroll, GTK_ALIGN_CENTER);
  gtk_box_pack_start(GTK_BOX(body), scroll, TRUE, TRUE, 0);
  gtk_box_pack_start(GTK_BOX(outer), body, TRUE, TRUE, 0);
  GtkWidget* def = nullptr;
  gtk_box_pack_end(GTK_BOX(outer), button_row(job, codes, count, default_index, &def), FALSE, FALSE, 0);
  gtk_container_add(GTK_CONTAINER(w), outer);
  present(job, def, def);
}

// Dialogs from templates: every control where the template puts it, and on
// top what the dialog's procedure painted.
struct Painted {
  // A copy of the request's lines, owned by the drawing area, so that repainting does not reach
  // back into the request.
  std::vector<ZenqDesktopLine> lines;
};

// Coordinates are pixels from the dialog's top left corner. The square cap adds half the width at
// both ends: a line of width 1 from x 10 to 20 runs from 10.5 to 20.5 and covers the pixels 10 to
// 20, both included.
gboolean draw_lines(GtkWidget*, cairo_t* cr, gpointer data) {
  const auto* painted = static_cast<const Painted*>(data);
  cairo_set_line_cap(cr, CAIRO_LINE_CAP_SQUARE);
  for (const ZenqDesktopLine& l : painted->lines) {
    // The lowest byte is red, then green, then blue: 0x00FF0000 gives 0, 0, 1.0, pure blue.
    cairo_set_source_rgb(cr, (l.colour & 0xFF) / 255.0, ((l.colour >> 8) & 0xFF) / 255.0,
                         ((l.colour >> 16) & 0xFF) / 255.0);
    // A width of 0 or less is drawn one pixel wide, so the line does not vanish.
    int width = l.width > 0 ? l.width : 1;
    cairo_set_line_width(cr, width);
    // Cairo's whole coordinates lie between pixels. A line of width 1 at 10 would be smeared over
    // two pixels; at 10.5 it fills exactly one. Even widths already end on pixel edges.
    double half = width % 2 ? 0.5 : 0.0;  // odd widths on pixel centres
    cairo_move_to(cr, l.x0 + half, l.y0 + half);
    cairo_line_to(cr, l.x1 + half, l.y1 + half);
    cairo_stroke(cr);
  }
  return FALSE;
}

// The font name goes into a quoted CSS string, so characters that could end the string or the rule
// are dropped and the rest still names a family. Sizes outside 1 to 71 points fall back to 9; a
// size of 12 is kept as it is.
std::string css_font(const ZenqDesktopRequest* r) {
  std::string family;
  for (const char* p = r->font ? r->font : ""; *p; ++p)
    if (*p != '"' && *p != '\\' && *p != ';' && *p != '}' && *p != '{') family += *p;
  int points = r->point_size > 0 && r->point_size < 72 ? r->point_size : 9;
  return "* { font-family: \"" + family + "\", serif; font-size: " + std::to_string(points) + "pt; }";
}

// Builds two layers in an overlay: the controls at their fixed template positions below, and a
// drawing area with the painted lines above. Item positions and sizes are used as pixels without
// further scaling.
void show_dialog(Job* job) {
  const ZenqDesktopRequest* r = job->request;
  GtkWidget* w = new_window(job);
  GtkCssProvider* css = gtk_css_provider_new();
  std::string font = css_font(r);
  // No error is asked for: if the toolkit cannot read the style, the dialog still appears in the
  // theme's font.
  gtk_css_provider_load_from_data(css, font.c_str(), -1, nullptr);
  GtkWidget* overlay = gtk_overlay_new();
  GtkWidget* fixed = gtk_fixed_new();
  gtk_widget_set_size_request(fixed, r->width, r->height);
  gtk_container_add(GTK_CONTAINER(overlay), fixed);
  GtkWidget* first_tab_stop = nullptr;
  GtkWidget* def = nullptr;
  for (std::size_t i = 0; i < r->item_count; ++i) {
    const ZenqDesktopItem& item = r->items[i];
    GtkWidget* placed = nullptr;
    GtkWidget* styled = nullptr;
    switch (item.kind) {
      case 0: {  // static text
        GtkWidget* label = plain_label(item.text);
        gtk_label_set_xalign(GTK_LABEL(label), 0);
        gtk_label_set_yalign(GTK_LABEL(label), 0.5);
        gtk_label_set_single_line_mode(GTK_LABEL(label), (item.style & kNoWordWrap) == kNoWordWrap);
        gtk_widget_set_valign(label, GTK_ALIGN_CENTER);
        placed = clipped(label, item.width, item.height);
        styled = label;
        break;
      }
      case 1: {  // edit
        GtkWidget* view = gtk_text_view_new();
        // A read-only box also hides its cursor, but it can still hold the focus and be scrolled
        // by keyboard.
        bool editable = !(item.style & kReadOnly);
        gtk_text_view_set_editable(GTK_TEXT_VIEW(view), editable);
        gtk_text_view_set_cursor_visible(GTK_TEXT_VIEW(view), editable);
        gtk_text_view_set_wrap_mode(GTK_TEXT_VIEW(view), GTK_WRAP_WORD_CHAR);
        gtk_text_view_set_left_margin(GTK_TEXT_VIEW(view), 2);
        gtk_text_view_set_right_margin(GTK_TEXT_VIEW(view), 2);
        gtk_text_buffer_set_text(gtk_text_view_get_buffer(GTK_TEXT_VIEW(view)), item.text, -1);
        // A template that asks for a vertical scroll bar gets one that is there even for short
        // text; without the style it appears when the text needs it.
        GtkWidget* sw =
            scrolled(view, GTK_POLICY_NEVER, (item.style & kVScroll) ? GTK_POLICY_ALWAYS : GTK_POLICY_AUTOMATIC);
        gtk_widget_set_size_request(sw, item.width, item.height);
        placed = sw;
        styled = view;
        if (!first_tab_stop) first_tab_stop = view;
        break;
      }
      default: {  // button: only OK and Cancel answer for the procedure
        // Other ids get code 0 and a disabled button, because the template's own procedure is not
        // run here to act on them.
        std::int32_t code = item.id == kOk || item.id == kCancel ? item.id : 0;
        GtkWidget* b = new_button(job, item.text, code);
        if (!code) gtk_widget_set_sensitive(b, FALSE);
        gtk_widget_set_size_request(b, item.width, item.height);
        if (item.style & kDefPushButton) {
          gtk_widget_set_can_default(b, TRUE);
          def = b;
          if (code) job->default_code = code;
        }
        if (!first_tab_stop) first_tab_stop = b;
        placed = b;
        styled = b;
        break;
      }
    }
    // A provider added to a style context applies to that widget alone and not to its children.
    // That is why a button's inner label, which draws the text, needs the provider too.
    gtk_style_context_add_provider(gtk_widget_get_style_context(styled), GTK_STYLE_PROVIDER(css),
                                   GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    if (item.kind == 2)
      if (GtkWidget* child = gtk_bin_get_child(GTK_BIN(styled)))
        gtk_style_context_add_provider(gtk_widget_get_style_context(child), GTK_STYLE_PROVIDER(css),
                                       GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    gtk_fixed_put(GTK_FIXED(fixed), placed, item.x, item.y);
  }
  auto* painted = new Painted;
  painted->lines.assign(r->lines, r->lines + r->line_count);
  GtkWidget* canvas = gtk_drawing_area_new();
  // Ties the copy's lifetime to the drawing area: it is deleted when the widget is finalised,
  // after the last draw that could use it.
  g_object_set_data_full(G_OBJECT(canvas), "zenq-painted", painted,
                         [](gpointer p) { delete static_cast<Painted*>(p); });
  g_signal_connect(canvas, "draw", G_CALLBACK(draw_lines), painted);
  gtk_overlay_add_overlay(GTK_OVERLAY(overlay), canvas);
  // The drawing area lies over the whole dialog; without pass-through it would take the mouse
  // clicks meant for the buttons and text boxes below.
  gtk_overlay_set_overlay_pass_through(GTK_OVERLAY(overlay), canvas, TRUE);
  gtk_container_add(GTK_CONTAINER(w), overlay);
  // Gives back only this function's reference; the style contexts keep the provider alive while
  // their widgets exist.
  g_object_unref(css);
  // The platform gives the focus to the first control that takes it.
  present(job, def, first_tab_stop);
}

// Shows a two-column table when the request has fields, else its text in a scrolling read-only
// view. field_names and field_values are read by the same index, so both must hold field_count
// entries.
void show_viewer(Job* job) {
  const ZenqDesktopRequest* r = job->request;
  GtkWidget* w = new_window(job);
  GtkWidget* outer = gtk_box_new(GTK_ORIENTATION_VERTICAL, 12);
  gtk_container_set_border_width(GTK_CONTAINER(outer), 12);
  if (r->field_count) {
    GtkWidget* grid = gtk_grid_new();
    gtk_grid_set_row_spacing(GTK_GRID(grid), 6);
    gtk_grid_set_column_spacing(GTK_GRID(grid), 16);
    for (std::size_t i = 0; i < r->field_count; ++i) {
      GtkWidget* name = plain_label(r->field_names[i]);
      gtk_label_set_xalign(GTK_LABEL(name), 0);
      gtk_label_set_yalign(GTK_LABEL(name), 0);
      PangoAttrList* bold = pango_attr_list_new();
      pango_attr_list_insert(bold, pango_attr_weight_new(PANGO_WEIGHT_BOLD));
      // Bold is set through attributes, so that the name itself is still taken as plain text.
      gtk_label_set_attributes(GTK_LABEL(name), bold);
      pango_attr_list_unref(bold);
      GtkWidget* value = plain_label(r->field_values[i]);
      gtk_label_set_xalign(GTK_LABEL(value), 0);
      gtk_label_set_line_wrap(GTK_LABEL(value), TRUE);
      gtk_label_set_line_wrap_mode(GTK_LABEL(value), PANGO_WRAP_WORD_CHAR);
      gtk_label_set_max_width_chars(GTK_LABEL(value), 60);
      // The mouse can select a value for copying, while can_focus off keeps it out of the Tab
      // order and leaves the initial focus on OK.
      gtk_label_set_selectable(GTK_LABEL(value), TRUE);
      gtk_widget_set_can_focus(value, FALSE);
      gtk_grid_attach(GTK_GRID(grid), name, 0, static_cast<gint>(i), 1, 1);
      gtk_grid_attach(GTK_GRID(grid), value, 1, static_cast<gint>(i), 1, 1);
    }
    gtk_box_pack_start(GTK_BOX(outer), grid, TRUE, TRUE, 0);
  } else {
    GtkWidget* view = gtk_text_view_new();
    gtk_text_view_set_editable(GTK_TEXT_VIEW(view), FALSE);
    gtk_text_view_set_wrap_mode(GTK_TEXT_VIEW(view), GTK_WRAP_WORD_CHAR);
    gtk_text_buffer_set_text(gtk_text_view_get_buffer(GTK_TEXT_VIEW(view)), r->text, -1);
    GtkWidget* sw = scrolled(view, GTK_POLICY_NEVER, GTK_POLICY_AUTOMATIC);
    gtk_widget_set_size_request(sw, 480, 280);
    gtk_box_pack_start(GTK_BOX(outer), sw, TRUE, TRUE, 0);
  }
  static const std::int32_t ok[] = {kOk};
  GtkWidget* def = nullptr;
  gtk_box_pack_end(GTK_BOX(outer), button_row(job, ok, 1, 0, &def), FALSE, FALSE, 0);
  gtk_container_add(GTK_CONTAINER(w), outer);
  present(job, def, def);
}

// ---- the passphrase prompt ----

void on_passphrase_changed(GtkEditable* editable, gpointer data) {
  // data is the OK button. It is enabled only while something is typed, which matches the test
  // on_key makes for Enter.
  gtk_widget_set_sensitive(GTK_WIDGET(data), gtk_entry_get_text_length(GTK_ENTRY(editable)) > 0);
}

// The text above an entry whose characters are never shown, OK (the
// default, pressed by Enter once something is typed) and Cancel.
void show_password(Job* job) {
  const ZenqDesktopRequest* r = job->request;
  GtkWidget* w = new_window(job);
  GtkWidget* outer = gtk_box_new(GTK_ORIENTATION_VERTICAL, 16);
  gtk_container_set_border_width(GTK_CONTAINER(outer), 16);
  GtkWidget* body = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 16);
  GtkWidget* image = gtk_image_new_from_icon_name("dialog-password", GTK_ICON_SIZE_DIALOG);
  gtk_widget_set_valign(image, GTK_ALIGN_START);
  gtk_box_pack_start(GTK_BOX(body), image, FALSE, FALSE, 0);
  GtkWidget* column = gtk_box_new(GTK_ORIENTATION_VERTICAL, 10);
  GtkWidget* label = plain_label(r->text);
  gtk_label_set_line_wrap(GTK_LABEL(label), TRUE);
  gtk_label_set_line_wrap_mode(GTK_LABEL(label), PANGO_WRAP_WORD_CHAR);
  gtk_label_set_max_width_chars(GTK_LABEL(label), 56);
  gtk_label_set_xalign(GTK_LABEL(label), 0);
  gtk_box_pack_start(GTK_BOX(column), label, FALSE, FALSE, 0);
  GtkWidget* entry = gtk_entry_new();
  GtkEntry* e = GTK_ENTRY(entry);
  gtk_entry_set_visibility(e, FALSE);
  gtk_entry_set_input_purpose(e, GTK_INPUT_PURPOSE_PASSWORD);
  // The limit counts characters, not bytes, so a passphrase outside ASCII can be longer than 1024
  // bytes in UTF-8.
  gtk_entry_set_max_length(e, 1024);
  gtk_entry_set_width_chars(e, 36);
  gtk_box_pack_start(GTK_BOX(column), entry, FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(body), column, TRUE, TRUE, 0);
  gtk_box_pack_start(GTK_BOX(outer), body, TRUE, TRUE, 0);
  static const std::int32_t codes[] = {kOk, kCancel};
  GtkWidget* def = nullptr;
  gtk_box_pack_end(GTK_BOX(outer), button_row(job, codes, 2, 0, &def), FALSE, FALSE, 0);
  // The "changed" signal comes only with the first edit, so the empty entry's state has to be set
  // by hand here.
  gtk_widget_set_sensitive(def, FALSE);
  g_signal_connect(entry, "changed", G_CALLBACK(on_passphrase_changed), def);
  gtk_container_add(GTK_CONTAINER(w), outer);
  // From here on the job counts as a passphrase prompt: on_key refuses Enter while the entry is
  // empty, and finish() takes the secret and clears the entry.
  job->entry = entry;
  // The focus goes to the entry and not to the default button as in the boxes, so the user can
  // type at once.
  present(job, def, entry);
}

// ---- the file dialogs ----

// "*.pfx" -> "*.[pP][fF][xX]": the platform's patterns ignore letter case.
std::string any_case(const std::string& pattern) {
  // Only ASCII letters are doubled; "*.p7b" becomes "*.[pP]7[bB]". Wildcards stay as they are,
  // bytes of UTF-8 characters pass unchanged, and a literal bracket is put in a set of its own so
  // that it does not open one.
  std::string out;
  for (char c : pattern) {
    char lower = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    char upper = static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
    if (lower != upper) out += std::string("[") + lower + upper + "]";
    else if (c == '[' || c == ']') out += std::string("[") + c + "]";
    else out += c;
  }
  return out;
}

// Only an accept with a local path counts as OK. Other responses, closing the dialog among them,
// and an accept without a path end as Cancel, so the caller always gets an answer.
void on_chooser_response(GtkDialog* dialog, gint response, gpointer data) {
  auto* job = static_cast<Job*>(data);
  if (response == GTK_RESPONSE_ACCEPT) {
    gchar* path = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog));
    if (path) {
      // The toolkit's string is copied and freed first, because nothing should be left to do once
      // finish() has let the caller go.
      std::string chosen = path;
      g_free(path);
      finish(job, kOk, chosen.c_str());
      return;
    }
  }
  finish(job, kCancel);
}

// Reached from start(), or from finish() once a refusal notice is answered. It sets job->window
// itself and does not use new_window, so keys and closing arrive as dialog responses and not
// through on_key and on_delete.
void show_chooser(Job* job) {
  const ZenqDesktopRequest* r = job->request;
  bool open = r->kind == zenq_desktop_open_file;
  bool zh = r->language == 1;
  GtkWidget* d = gtk_file_chooser_dialog_new(
      r->title, nullptr, open ? GTK_FILE_CHOOSER_ACTION_OPEN : GTK_FILE_CHOOSER_ACTION_SAVE, zh ? "取消" : "_Cancel",
      GTK_RESPONSE_CANCEL, open ? (zh ? "打开(_O)" : "_Open") : (zh ? "保存(_S)" : "_Save"), GTK_RESPONSE_ACCEPT,
      nullptr);
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(d);
  gtk_dialog_set_default_response(GTK_DIALOG(d), GTK_RESPONSE_ACCEPT);
  // on_chooser_response needs a path in the file system, which a remote location may not have.
  gtk_file_chooser_set_local_only(chooser, TRUE);
  // The UI layer asks before overwriting, once the default extension is on.
  gtk_file_chooser_set_do_overwrite_confirmation(chooser, FALSE);
  // The filter array holds pairs, a name and then its patterns; the i + 1 test leaves out a last
  // name without patterns.
  for (std::size_t i = 0; i + 1 < r->filter_count; i += 2) {
    GtkFileFilter* f = gtk_file_filter_new();
    gtk_file_filter_set_name(f, r->filter[i]);
    std::string patterns = r->filter[i + 1];
    std::size_t start = 0;
    // Traced for "*.pfx; *.p12", 12 characters: the first piece is 0 to 5, the next starts at 6
    // and loses its leading space, then start is 13 and the loop ends. Empty pieces, as after a
    // closing ';', add no pattern.
    while (start <= patterns.size()) {
      std::size_t end = patterns.find(';', start);
      if (end == std::string::npos) end = patterns.size();
      std::string one = patterns.substr(start, end - start);
      while (!one.empty() && one.front() == ' ') one.erase(0, 1);
      while (!one.empty() && one.back() == ' ') one.pop_back();
      if (!one.empty()) gtk_file_filter_add_pattern(f, any_case(one).c_str());
      start = end + 1;
    }
    gtk_file_chooser_add_filter(chooser, f);  // takes the floating reference
    // i counts strings and filter_index counts pairs from 0, so index 1 selects the pair that
    // starts at i = 2.
    if (i / 2 == r->filter_index) gtk_file_chooser_set_filter(chooser, f);
  }
  if (r->initial_dir && *r->initial_dir) {
    gtk_file_chooser_set_current_folder(chooser, r->initial_dir);
  } else {
    // Without an initial folder the dialog opens in the process's current directory, not in the
    // one the toolkit would pick.
    gchar* cwd = g_get_current_dir();
    gtk_file_chooser_set_current_folder(chooser, cwd);
    g_free(cwd);
  }
  const char* name = r->text ? r->text : "";
  // An absolute path selects its own folder and file, so it comes after the folder set above and
  // wins over it. A bare name can only be proposed when saving; for opening it is left out, as the
  // toolkit takes a typed name only in save mode.
  if (*name == '/') {
    gtk_file_chooser_set_filename(chooser, name);
  } else if (*name && !open) {
    gtk_file_chooser_set_current_name(chooser, name);
  }
  GtkWindow* win = GTK_WINDOW(d);
  gtk_window_set_default_size(win, 760, 520);
  gtk_window_set_modal(win, TRUE);
  gtk_window_set_keep_above(win, TRUE);
  gtk_window_set_position(win, GTK_WIN_POS_CENTER);
  g_signal_connect(d, "response", G_CALLBACK(on_chooser_response), job);
  watch(d);
  job->window = d;
  // The chooser manages which of its inner parts are visible, so only the dialog itself is shown,
  // without the show_all that present() uses.
  gtk_widget_show(d);
  gtk_window_present(win);
}

// ---- the entry ----

gboolean start(gpointer data) {
  // Runs once on the toolkit's thread, queued by show(). It only puts the element up and returns
  // to the loop; the answer comes later through the signal handlers and finish().
  auto* job = static_cast<Job*>(data);
  const ZenqDesktopRequest* r = job->request;
  switch (r->kind) {
    case zenq_desktop_message_box:
    case zenq_desktop_question:
      show_message_box(job, r->text, r->icon, r->buttons, r->button_count, r->default_button);
      break;
    case zenq_desktop_dialog:
      show_dialog(job);
      break;
    case zenq_desktop_viewer:
      show_viewer(job);
      break;
    case zenq_desktop_password:
      show_password(job);
      break;
    case zenq_desktop_open_file:
    case zenq_desktop_save_file:
      if (r->notice) {
        // The refusal first, as the platform's dialog tells why it stays up.
        static const std::int32_t ok[] = {kOk};
        // Set before the notice is shown, so that finish() reads its answer as a step towards the
        // chooser and not as the caller's answer.
        job->notice_pending = true;
        show_message_box(job, r->notice, zenq_desktop_icon_warning, ok, 1, 0);
      } else {
        show_chooser(job);
      }
      break;
    default:
      // An unknown kind must still end the job, or the caller would wait in show() for ever.
      fail(job, "unknown kind of element");
      break;
  }
  return G_SOURCE_REMOVE;
}

void show(const ZenqDesktopRequest* request, ZenqDesktopReply* reply) {
  *reply = ZenqDesktopReply{};
  // A request smaller than this structure comes from a caller that knows fewer fields, and reading
  // the rest would run past its end. Title and text are required because the windows use them
  // without a test; an empty text is accepted.
  if (!request || request->size < sizeof(ZenqDesktopRequest) || !request->title || !request->text) {
    std::snprintf(reply->error, sizeof reply->error, "malformed request");
    return;
  }
  char error[256] = "";
  // Must succeed before anything is queued: without a running loop the job would not be started
  // and the wait below would not end.
  if (!open_display(error, sizeof error)) {
    std::snprintf(reply->error, sizeof reply->error, "%s", error);
    return;
  }
  // On this stack on purpose: the function does not return until done is set, so the pointer
  // handed to the toolkit's thread stays valid while the element is up.
  Job job;
  job.request = request;
  job.reply = reply;
  // Always through the toolkit's loop, never run on the caller's thread.
  g_idle_add(start, &job);
  std::unique_lock lock(job.mutex);
  // Waits without a time limit. It must therefore not be reached on the toolkit's own thread, for
  // example from the shown hook, since that thread runs the loop that brings the answer.
  job.cv.wait(lock, [&job] { return job.done; });
}

// The values are matched by position, so their order must follow the structure's declaration.
const ZenqDesktopUi kTable{kZenqDesktopAbi, open_display, show, set_shown_hook};

}  // namespace

// The one function looked up by name after loading; C linkage keeps that name plain and the
// attribute exports it even when the build hides symbols. Another abi number gets null, so a
// caller built for a different layout does not use the table.
extern "C" [[gnu::visibility("default")]] const ZenqDesktopUi* zenq_desktop_ui(std::uint32_t abi) {
  return abi == kZenqDesktopAbi ? &kTable : nullptr;
}
