#include "cli/console.h"

#include <csignal>
#include <cstdio>
#include <iostream>

#include "cli/limits.h"
#include "cli/platform.h"
#include "cli/values.h"

namespace qorvane {

std::string PlainLines(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    out += text[i];
  }
  return out;
}

// ---- Console ----

void Console::Message(const std::string& text) {
  ClearBar();
  std::string line = PlainLines(text);
  if (line.empty() || line.back() != '\n') line += '\n';
  std::fputs(line.c_str(), stderr);
  std::fflush(stderr);
}

void Console::DrawBar(const std::string& line) {
  std::string out = "\r" + line;
  // Blanks over what a longer earlier line left behind.
  if (line.size() < m_barWidth) out.append(m_barWidth - line.size(), ' ');
  std::fputs(out.c_str(), stderr);
  std::fflush(stderr);
  m_barWidth = line.size();
}

void Console::ClearBar() {
  if (m_barWidth == 0) return;
  // A few columns more: a "^C" that the terminal echoed after the bar goes too.
  std::fputs(("\r" + std::string(m_barWidth + 3, ' ') + "\r").c_str(), stderr);
  std::fflush(stderr);
  m_barWidth = 0;
}

// ---- TerminalUi: dialogs ----

namespace {
volatile std::sig_atomic_t g_interrupted = 0;
extern "C" void OnInterrupt(int) {
  g_interrupted = 1;
  // A second Ctrl-C ends the program the ordinary way.
  std::signal(SIGINT, SIG_DFL);
}

bool ReadLine(std::string* line) {
  if (!std::getline(std::cin, *line)) return false;
  if (!line->empty() && line->back() == '\r') line->pop_back();
  return true;
}
}  // namespace

void TerminalUi::InstallInterrupt() {
  // Once interrupted, Ctrl-C keeps its ordinary meaning: the next one ends
  // the program, whatever window is shown by then.
  if (g_interrupted != 0) return;
  std::signal(SIGINT, OnInterrupt);
}

bool TerminalUi::Interrupted() const { return g_interrupted != 0; }

void TerminalUi::RemoveInterrupt() { std::signal(SIGINT, SIG_DFL); }

void TerminalUi::AddSetting(const std::string& name, const std::string& value) {
  for (Setting& s : m_settings) {
    if (s.name == name) {
      s.value = value;  // the last one given counts
      return;
    }
  }
  m_settings.push_back(Setting{name, value, false});
}

std::string TerminalUi::UnusedSettings() const {
  std::string names;
  for (const Setting& s : m_settings) {
    if (!s.used) names += (names.empty() ? "" : ", ") + s.name;
  }
  return names;
}

bool TerminalUi::ChooseFile(const std::string& caption, const std::string&, std::string* path) {
  if (m_haveFile) {
    *path = m_file;
    m_chosen = m_file;
    if (m_onChosen) m_onChosen(m_chosen);
    return true;
  }
  if (m_interactive) {
    m_console.ClearBar();
    std::fprintf(stderr, "%s (empty to cancel): ", caption.c_str());
    std::fflush(stderr);
    std::string line;
    if (!ReadLine(&line) || line.empty()) return false;
    *path = line;
    m_chosen = line;
    if (m_onChosen) m_onChosen(m_chosen);
    return true;
  }
  // Nothing to answer with: the dialog is confirmed as it stands, with no file.
  m_console.Message("qorvane: \"" + caption + "\": no file given (use --file PATH)");
  path->clear();
  return true;
}

bool TerminalUi::ApplyValue(qhost::Host& host, QHANDLE item, const std::string& name, const std::string& value,
                            std::string* error) {
  std::string why;
  if (SetFromText(host, item, value, &why)) return true;
  *error = "setting " + name + ": " + why;
  return false;
}

bool TerminalUi::EditList(const std::string& caption, qhost::Host& host, QHANDLE list) {
  const bool confirmed = AskList(caption, host, list);
  m_dialogValues.clear();
  for (size_t i = 0; i < host.ListSize(list); ++i) {
    const QHANDLE item = host.ListItem(list, i);
    if (IsValueType(host.TypeOf(item))) m_dialogValues[host.ItemName(item)] = ValueText(host, item);
  }
  return confirmed;
}

bool TerminalUi::AskList(const std::string& caption, qhost::Host& host, QHANDLE list) {
  std::string names;
  for (size_t i = 0; i < host.ListSize(list); ++i) {
    names += (i ? ", " : "") + host.ItemName(host.ListItem(list, i));
  }
  // Settings given on the command line first; a mistake cancels the dialog.
  for (Setting& s : m_settings) {
    const QHANDLE item = host.ListItemByName(list, s.name);
    if (item == 0) {
      m_usageError = "\"" + caption + "\" has no setting " + Echo(s.name) + " (it has " + names + ")";
      return false;
    }
    std::string error;
    if (!ApplyValue(host, item, s.name, s.value, &error)) {
      m_usageError = error;
      return false;
    }
    s.used = true;
  }
  if (!m_interactive) return true;
  // The rest is asked, showing the value that Enter keeps.
  bool header = false;
  for (size_t i = 0; i < host.ListSize(list); ++i) {
    const QHANDLE item = host.ListItem(list, i);
    const std::string name = host.ItemName(item);
    bool given = false;
    for (const Setting& s : m_settings) given = given || s.name == name;
    if (given || !IsValueType(host.TypeOf(item))) continue;
    if (!header) {
      m_console.ClearBar();
      std::fprintf(stderr, "%s (Enter keeps the value shown, Ctrl-D cancels)\n", caption.c_str());
      header = true;
    }
    for (;;) {
      const std::string shown = ValueText(host, item);
      std::fprintf(stderr, "  %s [%s]: ", name.c_str(), shown.c_str());
      std::fflush(stderr);
      std::string line;
      if (!ReadLine(&line)) {
        std::fputs("\n", stderr);
        return false;
      }
      if (line.empty()) {
        if (m_keepAnswers) m_settings.push_back(Setting{name, shown, true});
        break;
      }
      std::string error;
      if (!ApplyValue(host, item, name, line, &error)) {
        std::fprintf(stderr, "  %s\n", error.c_str());
        continue;
      }
      // A number of the right type but outside the documented range is
      // asked again here, rather than failing once the dialog has closed.
      const std::string accepts = CheckSetting(m_command, name, line);
      if (accepts.empty()) {
        if (m_keepAnswers) m_settings.push_back(Setting{name, line, true});
        break;
      }
      SetFromText(host, item, shown, nullptr);
      std::fprintf(stderr, "  %s %s, not %s\n", name.c_str(), accepts.c_str(), line.c_str());
    }
  }
  return true;
}

bool TerminalUi::EditValue(const std::string&, qhost::Host&, QHANDLE) { return true; }

// ---- TerminalUi: progress ----

// How a loaded file's deep bands were scaled, so that the user knows what
// the clustering saw.
void TerminalUi::FileNote(const std::string& path, const std::string& note) {
  m_console.Message("qorvane: " + path + ": " + note);
}

void TerminalUi::ProgressShown(QHANDLE box, const std::string& title) {
  // Ctrl-C cancels the routine behind the window, as its cancel button
  // would; elsewhere (at a prompt, say) it ends the program as usual.
  InstallInterrupt();
  m_box = box;
  m_title = title;
  m_note.clear();
  m_start = m_lastDraw = std::chrono::steady_clock::now();
  m_drawn = false;
}

void TerminalUi::ProgressTitle(QHANDLE box, const std::string& title) {
  // A new stage of the same window: the bar keeps its clock, since the
  // window counts over all its stages.
  if (box != m_box) ProgressShown(box, title);
  m_title = title;
}

bool TerminalUi::ProgressUpdate(QHANDLE box, int64_t done, int64_t total) {
  if (box != m_box) ProgressShown(box, "");
  if (m_showProgress) {
    const auto now = std::chrono::steady_clock::now();
    // A few redraws a second, whatever the rate of reports.
    if (!m_drawn || now - m_lastDraw >= std::chrono::milliseconds(200)) {
      m_lastDraw = now;
      Draw(done, total);
    }
  }
  return g_interrupted == 0;
}

void TerminalUi::ProgressClosed(QHANDLE box) {
  if (box != m_box) return;
  // The bar goes with its window: the terminal keeps only the messages.
  m_console.ClearBar();
  RemoveInterrupt();
  m_box = 0;
  m_drawn = false;
  m_note.clear();
}

namespace {
std::string Clock(double seconds) {
  if (!(seconds >= 0.0) || seconds > 359999.0) return "--:--";
  const long s = static_cast<long>(seconds + 0.5);
  char text[32];
  if (s >= 3600) {
    std::snprintf(text, sizeof text, "%ld:%02ld:%02ld", s / 3600, (s / 60) % 60, s % 60);
  } else {
    std::snprintf(text, sizeof text, "%ld:%02ld", s / 60, s % 60);
  }
  return text;
}

std::string Rate(double perSecond) {
  char text[32];
  if (perSecond >= 1e6) {
    std::snprintf(text, sizeof text, "%.1f Mpx/s", perSecond / 1e6);
  } else if (perSecond >= 1e3) {
    std::snprintf(text, sizeof text, "%.1f kpx/s", perSecond / 1e3);
  } else {
    std::snprintf(text, sizeof text, "%.0f px/s", perSecond);
  }
  return text;
}
}  // namespace

void TerminalUi::Draw(int64_t done, int64_t total) {
  if (!m_showProgress) return;
  const double fraction =
      total > 0 ? static_cast<double>(done < 0 ? 0 : (done > total ? total : done)) / static_cast<double>(total) : 0.0;
  const int kCells = 24;
  const int filled = static_cast<int>(fraction * kCells);
  const double elapsed =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - m_start).count();
  const double rate = elapsed > 0.0 ? static_cast<double>(done) / elapsed : 0.0;
  std::string line = m_barPrefix + (m_title.empty() ? "working" : m_title);
  if (!m_note.empty()) line += " (" + m_note + ")";
  line += " [" + std::string(static_cast<size_t>(filled), '#') + std::string(static_cast<size_t>(kCells - filled), '.') + "] ";
  char percent[16];
  std::snprintf(percent, sizeof percent, "%3d%%", static_cast<int>(fraction * 100.0));
  line += percent;
  if (elapsed > 0.0 && done > 0) {
    line += "  " + Rate(rate) + "  " + Clock(static_cast<double>(total - done) / rate) + " left";
  }
  m_console.DrawBar(line);
  m_drawn = true;
}

}  // namespace qorvane
