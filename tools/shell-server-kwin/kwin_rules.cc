/*
 * Replaces this program's window rules in KWin's rules file and leaves the user's own groups as
 * they are. Write reads the file, splits it into groups of raw lines, drops the groups bearing the
 * program's prefix, corrects the list in [General] and appends the new rules. The second read, the
 * edit and the final rename all happen under a lock file shared with other KConfig writers. The
 * text helpers work on KConfig's escaped form, so items taken from the file are written back
 * without being decoded.
 */
#include "kwin_rules.h"

#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>
#include <cstring>
#include <fstream>
#include <sstream>

#include "shellclient/parse_integer.h"

namespace kwinrules {

// Marks a group as ours, both in its header and in the list in [General]. Every Rule's group must
// begin with it, or a later Write would take the rule for the user's and keep it.
const char kGroupPrefix[] = "shell-server-kwin-";

namespace {

std::string trim(const std::string &text) {
  size_t begin = text.find_first_not_of(" \t");
  if (begin == std::string::npos) return "";
  size_t end = text.find_last_not_of(" \t\r");
  return text.substr(begin, end - begin + 1);
}

bool is_header(const std::string &line) {
  std::string t = trim(line);
  return !t.empty() && t[0] == '[';
}

// A test for the start of the line: `[shell-server-kwin-1]` is ours, `[1]` is the user's.
bool is_ours(const std::string &header) { return trim(header).rfind(std::string("[") + kGroupPrefix, 0) == 0; }

// The key of an entry line ("rules" of "rules=1,2"), "" for other lines.
std::string key_of(const std::string &line) {
  size_t eq = line.find('=');
  if (eq == std::string::npos) return "";
  std::string key = trim(line.substr(0, eq));
  // A commented-out entry such as `#rules=1` counts as having no key, so Write does not overwrite
  // it.
  return key.empty() || key[0] == '#' ? "" : key;
}

// KConfig's list: items split at commas not escaped by a backslash, kept
// in their escaped form.
std::vector<std::string> split_list(const std::string &value) {
  // `1,a\,b,2` gives `1`, `a\,b` and `2`: the backslash and the byte after it are copied together,
  // so that comma does not split.
  std::vector<std::string> items;
  std::string item;
  for (size_t i = 0; i < value.size(); ++i) {
    if (value[i] == '\\' && i + 1 < value.size()) {
      item += value[i];
      item += value[++i];
    } else if (value[i] == ',') {
      items.push_back(item);
      item.clear();
    } else {
      item += value[i];
    }
  }
  // The last item has no comma after it. An empty value gives no items, while `1,` gives `1` and
  // an empty one.
  if (!item.empty() || !items.empty()) items.push_back(item);
  return items;
}

// Lines are kept raw, comments and blanks included, so that a group that is not edited is written
// back as it was read.
struct Group {
  std::string header;  // "[General]"; "" for the lines before the first group
  std::vector<std::string> lines;
};

std::vector<Group> parse(const std::string &text) {
  // The first group always exists and has no header; Write relies on it when it inserts [General]
  // at index 1.
  std::vector<Group> groups(1);
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    if (is_header(line)) {
      groups.push_back(Group{line, {}});
    } else {
      groups.back().lines.push_back(line);
    }
  }
  return groups;
}

// The app id is escaped twice, first for the regular expression and then for KConfig: `a.b`
// becomes `^a\.b$` and stands in the file as `^a\\.b$`. Each optional setting is written together
// with its rule line or not at all.
void write_rule(std::ostringstream &out, const Rule &rule) {
  const Placement &p = rule.placement;
  out << "[" << rule.group << "]\n"
      << "Description=" << EscapeValue("shell-server-kwin: the next window of " + rule.app_id) << "\n"
      << "types=1\n"
      << "wmclass=" << EscapeValue(AppIdPattern(rule.app_id)) << "\n"
      << "wmclassmatch=3\n";
  if (p.position) out << "position=" << p.x << "," << p.y << "\npositionrule=3\n";
  if (p.set_fullscreen) out << "fullscreen=" << (p.fullscreen ? "true" : "false") << "\nfullscreenrule=3\n";
  if (p.unmaximize) out << "maximizehoriz=false\nmaximizehorizrule=3\nmaximizevert=false\nmaximizevertrule=3\n";
  out << "\n";
}

// A missing file counts as success: `*exists` becomes false, and `*text` and `*mode` keep what the
// caller had in them.
bool read_file(const std::string &path, std::string *text, bool *exists, mode_t *mode, std::string *why) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) {
      *exists = false;
      return true;
    }
    *why = path + ": " + strerror(errno);
    return false;
  }
  *exists = true;
  *mode = st.st_mode & 07777;
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    *why = path + ": cannot be read";
    return false;
  }
  std::ostringstream all;
  all << in.rdbuf();
  *text = all.str();
  return true;
}

bool make_parent(const std::string &path, std::string *why) {
  // Starts after the leading slash and stops before the last component: for `/a/b/file` it makes
  // `/a` and then `/a/b`. Directories that exist already are passed over.
  for (size_t slash = path.find('/', 1); slash != std::string::npos; slash = path.find('/', slash + 1)) {
    std::string dir = path.substr(0, slash);
    if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
      *why = dir + ": " + strerror(errno);
      return false;
    }
  }
  return true;
}

// Writes a temporary file and renames it over the old one, so a reader finds either the whole old
// text or the whole new one. The temporary stands in the same directory because rename() cannot
// cross file systems.
bool replace_file(const std::string &path, const std::string &text, mode_t mode, std::string *why) {
  if (!make_parent(path, why)) return false;
  std::string temp = path + ".XXXXXX";
  int fd = mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) {
    *why = temp + ": " + strerror(errno);
    return false;
  }
  // mkostemp creates the file for its owner only, so the mode the caller wants has to be set
  // explicitly.
  bool ok = fchmod(fd, mode) == 0;
  for (size_t done = 0; ok && done < text.size();) {
    ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    // A write may take only part of the text, and the loop goes on from there. Zero bytes counts
    // as failure, as the loop might otherwise never end.
    ok = n > 0;
    if (ok) done += size_t(n);
  }
  // Flushed to disk before the rename, so that a crash does not leave the new name on a file whose
  // contents were never stored.
  ok = ok && fsync(fd) == 0;
  // Kept for the message below, since close() may change errno.
  int saved = errno;
  ok = close(fd) == 0 && ok;
  if (ok && rename(temp.c_str(), path.c_str()) == 0) return true;
  *why = path + ": " + strerror(ok ? errno : saved);
  unlink(temp.c_str());
  return false;
}

// KConfig's lock (QLockFile): FILE.lock made exclusively, holding the pid,
// the program's name and the host. System Settings takes it to write the
// file; so do we, and we clear one whose process has ended on this host.
class Lock {
 public:
  ~Lock() {
    // `fd_` is set only when this object created the file, so a Take that gave up leaves the other
    // holder's lock in place.
    if (fd_ < 0) return;
    unlink(path_.c_str());
    close(fd_);
  }
  bool Take(const std::string &file, std::string *why) {
    path_ = file + ".lock";
    // The array starts zeroed and gethostname gets one byte less, so the name ends in a null even
    // when it is cut short.
    char host[256] = "";
    gethostname(host, sizeof host - 1);
    // Tries every 20 ms for about two seconds, roughly 100 attempts, before reporting who holds
    // the lock.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (true) {
      // O_EXCL makes the check and the creation one step: of two programs trying at once, only one
      // succeeds.
      fd_ = open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
      if (fd_ >= 0) {
        std::string text = std::to_string(getpid()) + "\nshell-server-kwin\n" + host + "\n";
        if (write(fd_, text.data(), text.size()) != ssize_t(text.size())) {
          *why = path_ + ": " + strerror(errno);
          return false;
        }
        flock(fd_, LOCK_EX | LOCK_NB);
        return true;
      }
      if (errno != EEXIST) {
        *why = path_ + ": " + strerror(errno);
        return false;
      }
      std::ifstream in(path_);
      long pid = 0;
      std::string name, holder_host;
      in >> pid;
      // The number was read up to its line end, so the first getline finishes that line and the
      // second gets the program's name.
      std::getline(in, name);
      std::getline(in, name);
      std::getline(in, holder_host);
      // Signal 0 only asks whether the process exists. ESRCH alone means it has ended; EPERM would
      // mean that it lives under another user. The pid must be positive, since kill() takes 0 and
      // negative values for groups of processes, and it means nothing for another host.
      if (pid > 0 && holder_host == host && kill(pid_t(pid), 0) != 0 && errno == ESRCH) {
        unlink(path_.c_str());
        continue;
      }
      if (std::chrono::steady_clock::now() >= deadline) {
        *why = path_ + " is held by process " + std::to_string(pid) + " (" + printable(name) + ")";
        return false;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }

 private:
  // The name comes from a file that another program wrote, so control bytes are turned into `?`
  // before they reach a message.
  static std::string printable(const std::string &text) {
    std::string out;
    for (unsigned char c : text) out += c < 0x20 || c == 0x7f ? '?' : char(c);
    return out;
  }
  std::string path_;
  int fd_ = -1;
};

}  // namespace

// A relative value in either variable is ignored. The result is empty when neither gives an
// absolute path, which the caller must check.
std::string DefaultPath() {
  const char *config = getenv("XDG_CONFIG_HOME");
  if (config && config[0] == '/') return std::string(config) + "/kwinrulesrc";
  const char *home = getenv("HOME");
  if (home && home[0] == '/') return std::string(home) + "/.config/kwinrulesrc";
  return "";
}

// Gives a regular expression that matches this app id and nothing longer: `org.kde.a` becomes
// `^org\.kde\.a$`. Without the backslashes, each dot would match any character.
std::string AppIdPattern(const std::string &app_id) {
  // Bytes from 0x80 up stay as they are: they are parts of UTF-8
  // sequences, and none of them is special.
  std::string pattern = "^";
  for (unsigned char c : app_id) {
    if ((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c >= 0x80) {
      pattern += char(c);
    } else if (c < 0x20 || c == 0x7f) {
      // Room for `\x{0a}`, six characters, and the null.
      char hex[7];
      snprintf(hex, sizeof hex, "\\x{%02x}", c);
      pattern += hex;
    } else {
      pattern += '\\';
      pattern += char(c);
    }
  }
  return pattern + "$";
}

// A raw newline would end the entry and let the rest of the text pass for further lines of the
// file, hence the escapes.
std::string EscapeValue(const std::string &text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    unsigned char c = text[i];
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c < 0x20 || c == 0x7f) {
      char hex[5];
      snprintf(hex, sizeof hex, "\\x%02x", c);
      // Only the outermost space at each end needs this, as it shields those further in: two
      // spaces and `a` become `\s a`.
      out += hex;
    } else if (c == ' ' && (i == 0 || i + 1 == text.size())) {
      out += "\\s";  // KConfig trims spaces at either end of a value
    } else {
      out += char(c);
    }
  }
  return out;
}

bool Write(const std::string &given, const std::vector<Rule> &rules, std::string *why) {
  // Through a link (a dotfile manager's), to the file it names.
  std::string path = given;
  struct stat st;
  // A rename onto the link itself would put a plain file in its place. A link whose target does
  // not exist makes Write fail.
  if (lstat(given.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
    char target[PATH_MAX];
    if (!realpath(given.c_str(), target)) {
      *why = given + ": " + strerror(errno);
      return false;
    }
    path = target;
  }
  std::string text;
  bool exists = false;
  mode_t mode = 0600;
  if (!read_file(path, &text, &exists, &mode, why)) return false;
  // Nothing to remove and nothing to add: the file stays untouched, unlocked.
  if (rules.empty() && text.find(std::string("[") + kGroupPrefix) == std::string::npos) return true;
  // Held until Write returns, so it also covers the rename in replace_file, and each early return
  // releases it.
  Lock lock;
  if (!make_parent(path, why) || !lock.Take(path, why)) return false;
  // Read again under the lock: another writer may have just finished.
  if (!read_file(path, &text, &exists, &mode, why)) return false;
  std::vector<Group> groups = parse(text);
  bool had_ours = false;
  for (const Group &group : groups) had_ours = had_ours || (!group.header.empty() && is_ours(group.header));
  // The search above may have matched the prefix outside a header, or another writer may have
  // removed our groups; then there is again nothing to do.
  if (rules.empty() && !had_ours) return true;

  // The user's rules as [General] lists them (or, in the older form, counts them).
  Group *general = nullptr;
  for (Group &group : groups)
    if (trim(group.header) == "[General]") general = &group;
  if (!general) {
    // Before the other groups, where KConfig puts it.
    groups.insert(groups.begin() + 1, Group{"[General]", {}});
    // Taken after the insert, which may move the groups. Nothing may be added to `groups` from
    // here on, because `general` points into it and is compared by address when writing.
    general = &groups[1];
  }
  std::vector<std::string> list;
  int rules_line = -1, count_line = -1;
  for (size_t i = 0; i < general->lines.size(); ++i) {
    std::string key = key_of(general->lines[i]);
    const std::string &line = general->lines[i];
    if (key == "rules") {
      rules_line = int(i);
      list = split_list(trim(line.substr(line.find('=') + 1)));
    } else if (key == "count") {
      count_line = int(i);
    }
  }
  if (rules_line < 0 && count_line >= 0) {
    const std::string &line = general->lines[size_t(count_line)];
    // A count that is no number names no groups; a huge one, its first 100000.
    int count = 0;
    if (shellclient::ParseInteger(trim(line.substr(line.find('=') + 1)), 0, 100000, shellclient::Signs::kNone,
                                  &count) == shellclient::IntError::kOutOfRange)
      count = 100000;
    // In the older form `count=3` stands for the groups `1`, `2` and `3`.
    for (int i = 1; i <= count; ++i) list.push_back(std::to_string(i));
  }
  std::vector<std::string> kept;
  for (const std::string &item : list)
    if (item.rfind(kGroupPrefix, 0) != 0) kept.push_back(item);
  // Our old names go and the new ones come last: `1,shell-server-kwin-a,2` with a new
  // `shell-server-kwin-b` gives `1,2,shell-server-kwin-b` and a count of 3. The group name is
  // written unescaped here and in its header, so it must hold no comma or bracket.
  for (const Rule &rule : rules) kept.push_back(rule.group);
  std::string joined;
  for (const std::string &item : kept) joined += (joined.empty() ? "" : ",") + item;
  std::string rules_entry = "rules=" + joined, count_entry = "count=" + std::to_string(kept.size());
  if (rules_line >= 0) {
    general->lines[size_t(rules_line)] = rules_entry;
  } else {
    general->lines.insert(general->lines.begin(), rules_entry);
    // The line inserted at the front has moved the count entry down by one.
    if (count_line >= 0) count_line++;
  }
  if (count_line >= 0) {
    general->lines[size_t(count_line)] = count_entry;
  } else {
    general->lines.insert(general->lines.begin(), count_entry);
  }

  std::ostringstream out;
  for (const Group &group : groups) {
    // Leaves out the old group with all its lines; the current rules are written afresh at the
    // end.
    if (!group.header.empty() && is_ours(group.header)) continue;
    if (!group.header.empty()) out << group.header << "\n";
    std::vector<std::string> lines = group.lines;
    // The user's groups go out line for line; only [General] has its trailing blank lines reduced
    // to one.
    if (&group != general) {
      for (const std::string &line : lines) out << line << "\n";
      continue;
    }
    while (!lines.empty() && trim(lines.back()).empty()) lines.pop_back();
    for (const std::string &line : lines) out << line << "\n";
    out << "\n";
  }
  for (const Rule &rule : rules) write_rule(out, rule);
  // Cut to a single newline at the end: `a\n\n\n` becomes `a\n`.
  std::string result = out.str();
  while (result.size() >= 2 && result.compare(result.size() - 2, 2, "\n\n") == 0) result.pop_back();
  return replace_file(path, result, exists ? mode : 0600, why);
}

}  // namespace kwinrules
