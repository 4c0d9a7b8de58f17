// Standard error as the command line uses it: messages and a progress bar
// that share one terminal line without garbling each other.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "host/qhost.h"

namespace qorvane {

// A host text for the terminal: "\r\n" becomes a plain line break.
std::string PlainLines(const std::string& text);

class Console {
 public:
  // Prints one message on standard error, clearing a progress bar first.
  void Message(const std::string& text);
  // Draws the bar line (no line break); Clear removes it.
  void DrawBar(const std::string& line);
  void ClearBar();

 private:
  size_t barWidth_ = 0;  // characters of the bar line on screen, 0 for none
};

// The dialogs and progress windows of the reference host, answered from the
// command line (and, where standard input is a terminal, by asking there).
class TerminalUi : public qhost::Ui {
 public:
  TerminalUi(Console& console, bool showProgress, bool interactive)
      : console_(console), showProgress_(showProgress), interactive_(interactive) {}

  // The file selector's answer; without one it is asked on the terminal.
  void SetFile(const std::string& path) {
    file_ = path;
    haveFile_ = true;
  }
  // Called with the path whenever the file selector is answered.
  void OnFileChosen(std::function<void(const std::string&)> f) { onChosen_ = std::move(f); }
  // Called with the values of a list dialog once it is confirmed; a text it
  // returns refuses the run (Refusal), the dialog then cancelled.
  void OnSettings(std::function<std::string(const std::map<std::string, std::string>&)> f) {
    onSettings_ = std::move(f);
    refusal_.clear();
  }
  const std::string& Refusal() const { return refusal_; }
  // Called when an image file just loaded has pixels it marks as holding no data.
  void OnNoData(std::function<void(const std::string&, const qhost::Validity&)> f) { onNoData_ = std::move(f); }
  // Settings for list dialogs, "NAME=VALUE" each.
  void AddSetting(const std::string& name, const std::string& value);
  // The registered command whose dialogs are answered: values typed on the
  // terminal are checked against its documented limits and asked again.
  void SetCommand(const std::string& command) { command_ = command; }
  // Answers typed on the terminal are kept as settings for later runs of
  // the same dialog (a batch asks once).
  void KeepAnswers(bool keep) { keepAnswers_ = keep; }
  // Every item of the last list dialog as it was confirmed, by name.
  const std::map<std::string, std::string>& DialogValues() const { return dialogValues_; }
  // A text put before the title of every progress bar ("[2/5] a.png").
  void SetBarPrefix(const std::string& prefix) { barPrefix_ = prefix; }
  // Forgets the file given and chosen, for the next run of a batch.
  void ResetFile() {
    haveFile_ = false;
    file_.clear();
    chosen_.clear();
    dialogValues_.clear();
  }

  // A user mistake found while answering a dialog (the dialog was cancelled then).
  const std::string& UsageError() const { return usageError_; }
  // Settings never applied to any dialog.
  std::string UnusedSettings() const;
  // The path given to the file selector, empty when none was chosen.
  const std::string& ChosenFile() const { return chosen_; }

  // A remark shown after the progress window's title until it closes.
  void SetNote(const std::string& note) { note_ = note; }
  // Whether progress is drawn as a bar.
  bool ShowsProgress() const { return showProgress_; }

  // Ctrl-C while a routine runs cancels its progress window, and every
  // window after it: it ends the work. A second Ctrl-C ends the program.
  void InstallInterrupt();
  void RemoveInterrupt();
  // Whether Ctrl-C cancelled a window.
  bool Interrupted() const;

  bool ChooseFile(const std::string& caption, const std::string& filter, std::string* path) override;
  bool EditList(const std::string& caption, qhost::Host& host, QHANDLE list) override;
  bool EditValue(const std::string& caption, qhost::Host& host, QHANDLE var) override;
  void ProgressShown(QHANDLE box, const std::string& title) override;
  void ProgressTitle(QHANDLE box, const std::string& title) override;
  bool ProgressUpdate(QHANDLE box, int64_t done, int64_t total) override;
  void ProgressClosed(QHANDLE box) override;
  void FileNote(const std::string& path, const std::string& note) override;
  void FileNoData(const std::string& path, const qhost::Validity& validity) override {
    if (onNoData_) onNoData_(path, validity);
  }

 private:
  struct Setting {
    std::string name, value;
    bool used = false;
  };
  bool AskList(const std::string& caption, qhost::Host& host, QHANDLE list);
  bool ApplyValue(qhost::Host& host, QHANDLE item, const std::string& name, const std::string& value,
                  std::string* error);
  void Draw(int64_t done, int64_t total);

  Console& console_;
  bool showProgress_;
  bool interactive_;
  std::string file_;
  bool haveFile_ = false;
  std::string chosen_;
  std::function<void(const std::string&)> onChosen_;
  std::function<std::string(const std::map<std::string, std::string>&)> onSettings_;
  std::string refusal_;
  std::function<void(const std::string&, const qhost::Validity&)> onNoData_;
  std::vector<Setting> settings_;
  std::string usageError_;
  std::string command_;
  bool keepAnswers_ = false;
  std::map<std::string, std::string> dialogValues_;
  std::string barPrefix_;

  // The progress window on screen.
  QHANDLE box_ = 0;
  std::string title_;
  std::string note_;
  std::chrono::steady_clock::time_point start_, lastDraw_;
  bool drawn_ = false;
};

}  // namespace qorvane
