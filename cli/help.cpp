/*
 * Turns the functions and menu items registered with a host into text, returned as strings and
 * never printed here. HelpText resolves a menu text or function name to a registration, then joins
 * its signature with the summary, limits and example that FindHelp and LimitText supply. When
 * nothing matches exactly, NamesMeant runs the candidates through Meant, which compares
 * lower-cased names by edit distance, and the guesses go into the error.
 */
#include "cli/help.h"

#include <algorithm>
#include <cctype>
#include <vector>

#include "cli/limits.h"
#include "cli/values.h"

namespace qorvane {

namespace {

std::string Quote(const std::string& s) { return "'" + s + "'"; }

std::string Lower(std::string s) {
  // The cast to unsigned char is needed because tolower is undefined for negative values other
  // than EOF, which a plain char may hold.
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Letters to insert, delete or change to turn a into b.
size_t EditDistance(const std::string& a, const std::string& b) {
  // One row serves for the whole table: before pass i, row[j] is the distance from the first i - 1
  // letters of a to the first j of b.
  std::vector<size_t> row(b.size() + 1);
  for (size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    size_t diagonal = row[0];
    row[0] = i;
    for (size_t j = 1; j <= b.size(); ++j) {
      const size_t above = row[j];
      // Delete, insert, or change and match. For "ab" to "b" the row goes 0 1, then 1 1, then 2 1,
      // so the distance is 1.
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
      diagonal = above;
    }
  }
  return row[b.size()];
}

// Whether typed names this candidate: its tail after a dot, or the whole of
// it, or either of them with a letter or two wrong (one for short names).
bool Meant(const std::string& typed, const std::string& candidate) {
  const std::string t = Lower(typed), c = Lower(candidate);
  if (t.empty()) return false;
  // Five letters allow one error, six allow two; a larger allowance would let short names match
  // nearly anything.
  const size_t allowed = t.size() < 6 ? 1 : 2;
  std::vector<std::string> forms = {c};
  // "a.b.c" also yields "b.c" and "c", so a prefix may be left out.
  for (size_t dot = c.find('.'); dot != std::string::npos; dot = c.find('.', dot + 1)) {
    forms.push_back(c.substr(dot + 1));
  }
  for (const std::string& f : forms) {
    if (f == t || EditDistance(t, f) <= allowed) return true;
  }
  return false;
}

// Pads but never cuts: text already at width or beyond comes back unchanged.
std::string Column(std::string text, size_t width) {
  if (text.size() < width) text.append(width - text.size(), ' ');
  return text;
}

}  // namespace

std::string Signature(const qhost::Registration& r) {
  std::string out = TypeName(r.returnType) + " " + r.name;
  if (!r.hasPrototype) return out + " (no argument list)";
  out += "(";
  for (size_t i = 0; i < r.prototype.size(); ++i) {
    out += (i ? ", " : "") + TypeName(r.prototype[i].second) + " " + r.prototype[i].first;
  }
  return out + ")";
}

std::string ListText(const qhost::Host& host) {
  std::string out = "Functions:\n";
  for (const qhost::Registration& r : host.Registrations()) out += "  " + Signature(r) + "\n";
  out += "Menu commands:\n";
  for (const qhost::MenuItem& m : host.MenuItems()) out += "  \"" + m.text + "\" runs " + m.command + "\n";
  return out;
}

std::string NamesMeant(const qhost::Host& host, const std::string& typed) {
  std::vector<std::string> meant;
  auto consider = [&](const std::string& candidate) {
    if (Meant(typed, candidate) && std::find(meant.begin(), meant.end(), candidate) == meant.end()) {
      meant.push_back(candidate);
    }
  };
  for (const qhost::Registration& r : host.Registrations()) consider(r.name);
  for (const qhost::MenuItem& m : host.MenuItems()) consider(m.text);
  std::string text;
  for (size_t i = 0; i < meant.size(); ++i) {
    // Three names read 'x', 'y' or 'z'.
    text += (i == 0 ? "" : i + 1 == meant.size() ? " or " : ", ") + Quote(meant[i]);
  }
  return text;
}

// Fills text on success and error on failure, leaving the other untouched.
bool HelpText(const qhost::Host& host, const std::string& asked, std::string* text, std::string* error) {
  std::string name = asked, menuText;
  for (const qhost::MenuItem& m : host.MenuItems()) {
    if (m.text == name) {
      menuText = m.text;
      name = m.command;
    }
  }
  const qhost::Registration* reg = nullptr;
  for (const qhost::Registration& r : host.Registrations()) {
    if (r.name == name) reg = &r;
  }
  if (reg == nullptr) {
    // Uses asked, since name may by now be a menu item's command that the user never typed.
    const std::string meant = NamesMeant(host, asked);
    *error = "no function or menu command " + Quote(asked) +
             (meant.empty() ? " (qorvane list shows them)" : "; did you mean " + meant + "?");
    return false;
  }
  if (menuText.empty()) {
    for (const qhost::MenuItem& m : host.MenuItems()) {
      if (m.command == name) menuText = m.text;
    }
  }
  const FunctionHelp* help = FindHelp(name);
  std::string out = Signature(*reg) + "\n";
  if (help != nullptr) out += "  " + help->summary + "\n";
  if (!menuText.empty()) out += "  Run from the menu as \"" + menuText + "\".\n";
  // An argument list takes precedence; the documented limits are listed as dialog settings only
  // when it is absent or empty.
  if (reg->hasPrototype && !reg->prototype.empty()) {
    out += "Arguments, in the order the module reads them:\n";
    size_t width = 0;
    for (const auto& p : reg->prototype) width = std::max(width, p.first.size());
    for (const auto& p : reg->prototype) {
      // An empty limit text leaves only padding at the end, which the next loop trims.
      std::string line = "  " + Column(p.first, width + 2) + Column(TypeName(p.second), 8) + LimitText(name, p.first);
      while (!line.empty() && line.back() == ' ') line.pop_back();
      out += line + "\n";
    }
  } else if (help != nullptr && !help->limits.empty()) {
    out += "Settings of its dialog:\n";
    size_t width = 0;
    for (const ArgumentLimit& l : help->limits) width = std::max(width, l.argument.size());
    for (const ArgumentLimit& l : help->limits) out += "  " + Column(l.argument, width + 2) + l.accepts + "\n";
  }
  if (help != nullptr) out += "Example:\n  " + help->example + "\n";
  *text = out;
  return true;
}

}  // namespace qorvane
