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
  if (line.size() < barWidth_) out.append(barWidth_ - line.size(), ' ');
  std::fputs(out.c_str(), stderr);
  std::fflush(stderr);
  barWidth_ = line.size();
}

void Console::ClearBar() {
  if (barWidth_ == 0) return;
  // A few columns more: a "^C" that the terminal echoed after the bar goes too.
  std::fputs(("\r" + std::string(barWidth_ + 3, ' ') + "\r").c_str(), stderr);
  std::fflush(stderr);
  barWidth_ = 0;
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
  for (Setting& s : settings_) {
    if (s.name == name) {
      s.value = value;  // the last one given counts
      return;
    }
  }
  settings_.push_back(Setting{name, value, false});
}

std::string TerminalUi::UnusedSettings() const {
  std::string names;
  for (const Setting& s : settings_) {
    if (!s.used) names += (names.empty() ? "" : ", ") + s.name;
  }
  return names;
}

bool TerminalUi::ChooseFile(const std::string& caption, const std::string&, std::string* path) {
  if (haveFile_) {
    *path = file_;
    chosen_ = file_;
    if (onChosen_) onChosen_(chosen_);
    return true;
  }
  if (interactive_) {
    console_.ClearBar();
    std::fprintf(stderr, "%s (empty to cancel): ", caption.c_str());
    std::fflush(stderr);
    std::string line;
    if (!ReadLine(&line) || line.empty()) return false;
    *path = line;
    chosen_ = line;
    if (onChosen_) onChosen_(chosen_);
    return true;
  }
  // Nothing to answer with: the dialog is confirmed as it stands, with no file.
  console_.Message("qorvane: \"" + caption + "\": no file given (use --file PATH)");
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
  dialogValues_.clear();
  for (size_t i = 0; i < host.ListSize(list); ++i) {
    const QHANDLE item = host.ListItem(list, i);
    if (IsValueType(host.TypeOf(item))) dialogValues_[host.ItemName(item)] = ValueText(host, item);
  }
  if (confirmed && onSettings_) refusal_ = onSettings_(dialogValues_);
  return confirmed && refusal_.empty();
}

bool TerminalUi::AskList(const std::string& caption, qhost::Host& host, QHANDLE list) {
  std::string names;
  for (size_t i = 0; i < host.ListSize(list); ++i) {
    names += (i ? ", " : "") + host.ItemName(host.ListItem(list, i));
  }
  // Settings given on the command line first; a mistake cancels the dialog.
  for (Setting& s : settings_) {
    const QHANDLE item = host.ListItemByName(list, s.name);
    if (item == 0) {
      usageError_ = "\"" + caption + "\" has no setting " + Echo(s.name) + " (it has " + names + ")";
      return false;
    }
    std::string error;
    if (!ApplyValue(host, item, s.name, s.value, &error)) {
      usageError_ = error;
      return false;
    }
    s.used = true;
  }
  if (!interactive_) return true;
  // The rest is asked, showing the value that Enter keeps.
  bool header = false;
  for (size_t i = 0; i < host.ListSize(list); ++i) {
    const QHANDLE item = host.ListItem(list, i);
    const std::string name = host.ItemName(item);
    bool given = false;
    for (const Setting& s : settings_) given = given || s.name == name;
    if (given || !IsValueType(host.TypeOf(item))) continue;
    if (!header) {
      console_.ClearBar();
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
        if (keepAnswers_) settings_.push_back(Setting{name, shown, true});
        break;
      }
      std::string error;
      if (!ApplyValue(host, item, name, line, &error)) {
        std::fprintf(stderr, "  %s\n", error.c_str());
        continue;
      }
      // A number of the right type but outside the documented range is
      // asked again here, rather than failing once the dialog has closed.
      const std::string accepts = CheckSetting(command_, name, line);
      if (accepts.empty()) {
        if (keepAnswers_) settings_.push_back(Setting{name, line, true});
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
  console_.Message("qorvane: " + path + ": " + note);
}

void TerminalUi::ProgressShown(QHANDLE box, const std::string& title) {
  // Ctrl-C cancels the routine behind the window, as its cancel button
  // would; elsewhere (at a prompt, say) it ends the program as usual.
  InstallInterrupt();
  box_ = box;
  title_ = title;
  note_.clear();
  start_ = lastDraw_ = std::chrono::steady_clock::now();
  drawn_ = false;
}

void TerminalUi::ProgressTitle(QHANDLE box, const std::string& title) {
  // A new stage of the same window: the bar keeps its clock, since the
  // window counts over all its stages.
  if (box != box_) ProgressShown(box, title);
  title_ = title;
}

bool TerminalUi::ProgressUpdate(QHANDLE box, int64_t done, int64_t total) {
  if (box != box_) ProgressShown(box, "");
  if (showProgress_) {
    const auto now = std::chrono::steady_clock::now();
    // A few redraws a second, whatever the rate of reports.
    if (!drawn_ || now - lastDraw_ >= std::chrono::milliseconds(200)) {
      lastDraw_ = now;
      Draw(done, total);
    }
  }
  return g_interrupted == 0;
}

void TerminalUi::ProgressClosed(QHANDLE box) {
  if (box != box_) return;
  // The bar goes with its window: the terminal keeps only the messages.
  console_.ClearBar();
  RemoveInterrupt();
  box_ = 0;
  drawn_ = false;
  note_.clear();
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
  if (!showProgress_) return;
  const double fraction =
      total > 0 ? static_cast<double>(done < 0 ? 0 : (done > total ? total : done)) / static_cast<double>(total) : 0.0;
  const int kCells = 24;
  const int filled = static_cast<int>(fraction * kCells);
  const double elapsed =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
  const double rate = elapsed > 0.0 ? static_cast<double>(done) / elapsed : 0.0;
  std::string line = barPrefix_ + (title_.empty() ? "working" : title_);
  if (!note_.empty()) line += " (" + note_ + ")";
  line += " [" + std::string(static_cast<size_t>(filled), '#') + std::string(static_cast<size_t>(kCells - filled), '.') + "] ";
  char percent[16];
  std::snprintf(percent, sizeof percent, "%3d%%", static_cast<int>(fraction * 100.0));
  line += percent;
  if (elapsed > 0.0 && done > 0) {
    line += "  " + Rate(rate) + "  " + Clock(static_cast<double>(total - done) / rate) + " left";
  }
  console_.DrawBar(line);
  drawn_ = true;
}

}  // namespace qorvane
