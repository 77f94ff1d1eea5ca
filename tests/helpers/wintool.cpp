// wintool: looks at and drives the windows of other programs under the same
// wineserver, for the end-to-end tests. Every sub-command prints JSON on
// stdout and exits 0; a failure or time-out prints a message on stderr and
// exits non-zero (1 usage or failure, 2 time-out).
//
//   boxes       [--exe N | --pid P]                  visible message boxes ("#32770")
//   wait-box    [--exe N | --pid P] [--timeout S]    the first one that appears
//   click       --hwnd H (--button TEXT | --id N)    BM_CLICK on a child button
//   windows     [--exe N | --pid P] [--all]          top-level windows (visible ones unless --all)
//   wait-window [--exe N | --pid P] [--caption T] [--class C] [--timeout S] [--all]
//   close       --hwnd H                             posts WM_CLOSE
//   move        --hwnd H --x X --y Y                 moves a window, size and z-order kept
//   ps          [--exe N] [--under DIR[|DIR...]]     processes with their image paths
//   threads     --exe N | --under DIR[|DIR...]       ... and the suspend count of each of their threads
//   kill        --exe N | --under DIR[|DIR...]       terminates the matching processes
//   fileage     PATH                                 the file age as the updaters compute it
//
// The pid that Python sees for "wine X.exe" is the Unix pid of the loader, not
// the Windows one, so processes are normally chosen by image name: --exe takes
// a bare name (compared with the image's last component) or a full Windows
// path, both without regard to case; --under takes folders (or full paths)
// that the image path must begin with.
#include <windows.h>
#include <tlhelp32.h>

#include <cstdio>
#include <cwchar>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "json_out.h"

namespace {

void Print(const std::string& json) {
  std::string line = json + "\n";
  DWORD n = 0;
  WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), line.data(), static_cast<DWORD>(line.size()), &n, nullptr);
}

int Fail(int code, const std::wstring& message) {
  std::string text = Utf8(message) + "\n";
  DWORD n = 0;
  WriteFile(GetStdHandle(STD_ERROR_HANDLE), text.data(), static_cast<DWORD>(text.size()), &n, nullptr);
  return code;
}

std::wstring Lower(std::wstring s) {
  for (auto& c : s) c = static_cast<wchar_t>(towlower(c));
  return s;
}

std::wstring BaseName(const std::wstring& path) {
  size_t slash = path.find_last_of(L"\\/");
  return slash == std::wstring::npos ? path : path.substr(slash + 1);
}

std::wstring ImagePath(DWORD pid) {
  HANDLE h = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
  if (!h) return L"";
  wchar_t buf[MAX_PATH * 4];
  DWORD size = static_cast<DWORD>(std::size(buf));
  std::wstring path = QueryFullProcessImageNameW(h, 0, buf, &size) ? std::wstring(buf, size) : L"";
  CloseHandle(h);
  return path;
}

struct Process {
  DWORD pid;
  std::wstring image;  // full path when it can be read, else the snapshot's name
};

std::vector<Process> Processes() {
  std::vector<Process> out;
  HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snap == INVALID_HANDLE_VALUE) return out;
  PROCESSENTRY32W e{};
  e.dwSize = sizeof e;
  for (BOOL ok = Process32FirstW(snap, &e); ok; ok = Process32NextW(snap, &e)) {
    std::wstring image = ImagePath(e.th32ProcessID);
    out.push_back({e.th32ProcessID, image.empty() ? std::wstring(e.szExeFile) : image});
  }
  CloseHandle(snap);
  return out;
}

bool ImageMatches(const std::wstring& image, const std::wstring& wanted) {
  if (wanted.find_first_of(L"\\/") != std::wstring::npos) return Lower(image) == Lower(wanted);
  return Lower(BaseName(image)) == Lower(wanted);
}

// Which processes a command looks at: all, one Windows pid, or every process
// whose image matches --exe.
class Selector {
 public:
  Selector(const std::map<std::wstring, std::wstring>& opts) {
    if (auto it = opts.find(L"pid"); it != opts.end()) pid_ = std::wcstoul(it->second.c_str(), nullptr, 10);
    if (auto it = opts.find(L"exe"); it != opts.end()) exe_ = it->second;
    if (auto it = opts.find(L"under"); it != opts.end()) {
      // '|' cannot occur in a Windows path, so it separates several folders.
      std::wstring list = it->second;
      for (size_t start = 0; start <= list.size();) {
        size_t bar = list.find(L'|', start);
        if (bar == std::wstring::npos) bar = list.size();
        if (bar > start) under_.push_back(Lower(list.substr(start, bar - start)));
        start = bar + 1;
      }
      filtered_ = true;
    }
    filtered_ = filtered_ || exe_.has_value();
  }
  // Re-read the process list (processes come and go while a command waits).
  void Refresh() {
    pids_.clear();
    if (!filtered_) return;
    for (const Process& p : Processes())
      if ((!exe_ || ImageMatches(p.image, *exe_)) && (under_.empty() || Under(p.image))) pids_.insert(p.pid);
  }
  bool Matches(DWORD pid) const {
    if (pid_ && pid != *pid_) return false;
    if (filtered_ && !pids_.count(pid)) return false;
    return true;
  }
  bool Filtered() const { return filtered_; }

 private:
  std::optional<DWORD> pid_;
  std::optional<std::wstring> exe_;
  std::vector<std::wstring> under_;  // lower-case path prefixes
  bool filtered_ = false;
  std::set<DWORD> pids_;

  bool Under(const std::wstring& image) const {
    std::wstring lower = Lower(image);
    for (const auto& prefix : under_)
      if (lower.rfind(prefix, 0) == 0) return true;
    return false;
  }
};

std::wstring WindowText(HWND h) {
  // WM_GETTEXT through a time-out, so that a hung window cannot hang the tool.
  wchar_t buf[4096];
  DWORD_PTR len = 0;
  if (!SendMessageTimeoutW(h, WM_GETTEXT, std::size(buf), reinterpret_cast<LPARAM>(buf), SMTO_ABORTIFHUNG,
                           2000, &len))
    return L"";
  return std::wstring(buf, len);
}

std::wstring ClassOf(HWND h) {
  wchar_t buf[256];
  int n = GetClassNameW(h, buf, static_cast<int>(std::size(buf)));
  return std::wstring(buf, n > 0 ? n : 0);
}

std::string RectJson(const RECT& r) {
  return JArray().Add(std::to_string(r.left)).Add(std::to_string(r.top)).Add(std::to_string(r.right))
      .Add(std::to_string(r.bottom)).Done();
}

std::vector<HWND> Children(HWND parent) {
  std::vector<HWND> out;
  EnumChildWindows(
      parent,
      [](HWND h, LPARAM p) -> BOOL {
        reinterpret_cast<std::vector<HWND>*>(p)->push_back(h);
        return TRUE;
      },
      reinterpret_cast<LPARAM>(&out));
  return out;
}

std::vector<HWND> TopLevel() {
  std::vector<HWND> out;
  EnumWindows(
      [](HWND h, LPARAM p) -> BOOL {
        reinterpret_cast<std::vector<HWND>*>(p)->push_back(h);
        return TRUE;
      },
      reinterpret_cast<LPARAM>(&out));
  return out;
}

DWORD PidOf(HWND h) {
  DWORD pid = 0;
  GetWindowThreadProcessId(h, &pid);
  return pid;
}

long long HandleNumber(HWND h) { return static_cast<long long>(reinterpret_cast<uintptr_t>(h)); }

bool IsIconStatic(HWND h) {
  if (Lower(ClassOf(h)) != L"static") return false;
  LONG style = GetWindowLongW(h, GWL_STYLE);
  if ((style & SS_TYPEMASK) != SS_ICON) return false;
  DWORD_PTR icon = 0;
  SendMessageTimeoutW(h, STM_GETICON, 0, 0, SMTO_ABORTIFHUNG, 2000, &icon);
  return icon != 0;
}

// Button texts without their mnemonic marks: "&OK" is matched as "OK".
std::wstring Plain(const std::wstring& text) {
  std::wstring out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == L'&' && i + 1 < text.size()) ++i;
    out += text[i];
  }
  return out;
}

std::string ChildJson(HWND c) {
  RECT r{};
  GetWindowRect(c, &r);
  return JObject()
      .Num("hwnd", HandleNumber(c))
      .Str("class", ClassOf(c))
      .Num("id", GetDlgCtrlID(c))
      .Str("text", WindowText(c))
      .Num("style", static_cast<uint32_t>(GetWindowLongW(c, GWL_STYLE)))
      .Bool("visible", IsWindowVisible(c))
      .Bool("enabled", IsWindowEnabled(c))
      .Raw("rect", RectJson(r))
      .Done();
}

// A top-level window's handle and the process that owns it.
JList Identity(HWND h) {
  DWORD pid = PidOf(h);
  JList out = JObject();
  out.Num("hwnd", HandleNumber(h)).Num("pid", pid).Str("exe", BaseName(ImagePath(pid)));
  return out;
}

std::string WindowJson(HWND h) {
  RECT r{}, client{};
  GetWindowRect(h, &r);
  GetClientRect(h, &client);
  LONG exstyle = GetWindowLongW(h, GWL_EXSTYLE);
  JList children = JArray();
  for (HWND c : Children(h))
    if (GetParent(c) == h) children.Add(ChildJson(c));
  return Identity(h)
      .Str("class", ClassOf(h))
      .Str("caption", WindowText(h))
      .Num("style", static_cast<uint32_t>(GetWindowLongW(h, GWL_STYLE)))
      .Num("exstyle", static_cast<uint32_t>(exstyle))
      .Bool("topmost", (exstyle & WS_EX_TOPMOST) != 0)
      .Bool("visible", IsWindowVisible(h))
      .Bool("enabled", IsWindowEnabled(h))
      .Raw("rect", RectJson(r))
      .Raw("client", JArray().Add(std::to_string(client.right)).Add(std::to_string(client.bottom)).Done())
      .Raw("children", children.Done())
      .Done();
}

// A message box: its caption, its text (the static with id 0xFFFF, or the
// first non-icon static when a box uses other ids), its buttons and whether
// it shows an icon.
std::string BoxJson(HWND h) {
  HWND textStatic = GetDlgItem(h, 0xFFFF);
  std::wstring text;
  if (textStatic) {
    wchar_t buf[8192];
    int n = GetDlgItemTextW(h, 0xFFFF, buf, static_cast<int>(std::size(buf)));
    text.assign(buf, n > 0 ? n : 0);
  }
  bool icon = false;
  JList buttons = JArray();
  for (HWND c : Children(h)) {
    std::wstring cls = Lower(ClassOf(c));
    if (IsIconStatic(c)) {
      icon = true;
    } else if (cls == L"static" && !textStatic && text.empty()) {
      text = WindowText(c);
    } else if (cls == L"button" && IsWindowVisible(c)) {
      std::wstring t = WindowText(c);
      buttons.Add(JObject().Num("hwnd", HandleNumber(c)).Num("id", GetDlgCtrlID(c)).Str("text", Plain(t)).Done());
    }
  }
  RECT r{};
  GetWindowRect(h, &r);
  return Identity(h)
      .Str("caption", WindowText(h))
      .Str("text", text)
      .Raw("buttons", buttons.Done())
      .Bool("icon", icon)
      .Raw("rect", RectJson(r))
      .Done();
}

struct WindowFilter {
  std::optional<std::wstring> caption, cls;
  bool all = false;
  bool Accepts(HWND h) const {
    if (!all && !IsWindowVisible(h)) return false;
    if (cls && ClassOf(h) != *cls) return false;
    if (caption && WindowText(h) != *caption) return false;
    return true;
  }
};

std::vector<HWND> FindWindows(Selector& sel, const WindowFilter& f) {
  sel.Refresh();
  std::vector<HWND> out;
  for (HWND h : TopLevel())
    if (sel.Matches(PidOf(h)) && f.Accepts(h)) out.push_back(h);
  return out;
}

std::vector<HWND> FindBoxes(Selector& sel) {
  WindowFilter boxes;
  boxes.cls = L"#32770";
  return FindWindows(sel, boxes);
}

HWND HwndArg(const std::map<std::wstring, std::wstring>& opts) {
  auto it = opts.find(L"hwnd");
  if (it == opts.end()) return nullptr;
  return reinterpret_cast<HWND>(static_cast<uintptr_t>(std::wcstoull(it->second.c_str(), nullptr, 0)));
}

double TimeoutArg(const std::map<std::wstring, std::wstring>& opts) {
  auto it = opts.find(L"timeout");
  return it == opts.end() ? 20.0 : std::wcstod(it->second.c_str(), nullptr);
}

// Polls every 50 ms until found() gives a value or the time is up.
template <class F>
auto PollUntil(double seconds, F found) -> decltype(found()) {
  ULONGLONG end = GetTickCount64() + static_cast<ULONGLONG>(seconds * 1000);
  for (;;) {
    if (auto v = found()) return v;
    if (GetTickCount64() >= end) return {};
    Sleep(50);
  }
}

int CmdClick(const std::map<std::wstring, std::wstring>& opts) {
  HWND parent = HwndArg(opts);
  if (!parent || !IsWindow(parent)) return Fail(1, L"click: no such window");
  auto byText = opts.find(L"button");
  auto byId = opts.find(L"id");
  if (byText == opts.end() && byId == opts.end()) return Fail(1, L"click: give --button TEXT or --id N");
  for (HWND c : Children(parent)) {
    if (Lower(ClassOf(c)) != L"button") continue;
    bool match = byText != opts.end() ? Plain(WindowText(c)) == byText->second
                                      : GetDlgCtrlID(c) == static_cast<int>(std::wcstol(byId->second.c_str(), nullptr, 0));
    if (!match) continue;
    // Not waited for: a click often ends the program (or opens another modal
    // loop), and a sent message whose receiver ends is answered only late.
    const std::wstring text = Plain(WindowText(c));
    SendNotifyMessageW(c, BM_CLICK, 0, 0);
    Print(JObject().Num("clicked", HandleNumber(c)).Str("text", text).Done());
    return 0;
  }
  return Fail(1, L"click: no such button");
}

int CmdKill(Selector& sel) {
  if (!sel.Filtered()) return Fail(1, L"kill: give --exe or --under");
  sel.Refresh();
  JList killed = JArray();
  for (const Process& p : Processes()) {
    if (!sel.Matches(p.pid) || p.pid == GetCurrentProcessId()) continue;
    HANDLE h = OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, p.pid);
    if (!h) continue;
    if (TerminateProcess(h, 9)) {
      WaitForSingleObject(h, 5000);
      killed.Add(std::to_string(p.pid));
    }
    CloseHandle(h);
  }
  Print(JObject().Raw("killed", killed.Done()).Done());
  return 0;
}

// A thread's suspend count, read the one way Win32 offers: suspending it
// answers the count before, and the resume right after puts it back.
std::optional<DWORD> SuspendCount(DWORD tid) {
  HANDLE h = OpenThread(THREAD_SUSPEND_RESUME, FALSE, tid);
  if (!h) return std::nullopt;
  DWORD before = SuspendThread(h);
  if (before != static_cast<DWORD>(-1)) ResumeThread(h);
  CloseHandle(h);
  if (before == static_cast<DWORD>(-1)) return std::nullopt;
  return before;
}

// A process whose every thread is suspended never runs again by itself: for
// example one whose creator was killed between creating it (its first thread
// suspended, as CreateProcess always does) and resuming it.
int CmdThreads(Selector& sel) {
  if (!sel.Filtered()) return Fail(1, L"threads: give --exe or --under");
  sel.Refresh();
  std::vector<Process> chosen;
  std::map<DWORD, JList> counts;
  for (const Process& p : Processes()) {
    if (!sel.Matches(p.pid)) continue;
    chosen.push_back(p);
    counts.emplace(p.pid, JArray());
  }
  HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
  if (snap == INVALID_HANDLE_VALUE) return Fail(1, L"threads: no thread snapshot");
  THREADENTRY32 e{};
  e.dwSize = sizeof e;
  for (BOOL ok = Thread32First(snap, &e); ok; ok = Thread32Next(snap, &e)) {
    auto it = counts.find(e.th32OwnerProcessID);
    if (it == counts.end()) continue;
    auto count = SuspendCount(e.th32ThreadID);
    it->second.Add(count ? std::to_string(*count) : "null");
  }
  CloseHandle(snap);
  JList list = JArray();
  for (const Process& p : chosen)
    list.Add(JObject().Num("pid", p.pid).Str("image", p.image).Raw("suspend_counts", counts.at(p.pid).Done()).Done());
  Print(list.Done());
  return 0;
}

int CmdFileAge(const std::wstring& path) {
  WIN32_FILE_ATTRIBUTE_DATA data{};
  if (!GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data))
    return Fail(1, L"fileage: cannot read " + path);
  FILETIME local{};
  WORD date = 0, time = 0;
  FileTimeToLocalFileTime(&data.ftLastWriteTime, &local);
  if (!FileTimeToDosDateTime(&local, &date, &time)) return Fail(1, L"fileage: time out of DOS range");
  Print(JObject().Num("age", static_cast<int32_t>((static_cast<uint32_t>(date) << 16) | time))
            .Num("attributes", data.dwFileAttributes).Done());
  return 0;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc < 2) return Fail(1, L"usage: wintool COMMAND [options] (see the source)");
  std::wstring cmd = argv[1];
  std::map<std::wstring, std::wstring> opts;
  std::vector<std::wstring> positional;
  for (int i = 2; i < argc; ++i) {
    std::wstring a = argv[i];
    if (a.rfind(L"--", 0) == 0) {
      std::wstring key = a.substr(2);
      if (key == L"all") opts[key] = L"1";
      else if (i + 1 < argc) opts[key] = argv[++i];
      else return Fail(1, L"option " + a + L" needs a value");
    } else {
      positional.push_back(a);
    }
  }
  Selector sel(opts);
  WindowFilter filter;
  if (opts.count(L"caption")) filter.caption = opts[L"caption"];
  if (opts.count(L"class")) filter.cls = opts[L"class"];
  filter.all = opts.count(L"all") != 0;

  if (cmd == L"boxes") {
    JList list = JArray();
    for (HWND h : FindBoxes(sel)) list.Add(BoxJson(h));
    Print(list.Done());
    return 0;
  }
  if (cmd == L"wait-box") {
    HWND box = PollUntil(TimeoutArg(opts), [&]() -> HWND {
      auto boxes = FindBoxes(sel);
      return boxes.empty() ? nullptr : boxes.front();
    });
    if (!box) return Fail(2, L"wait-box: no box appeared");
    Print(BoxJson(box));
    return 0;
  }
  if (cmd == L"windows") {
    JList list = JArray();
    for (HWND h : FindWindows(sel, filter)) list.Add(WindowJson(h));
    Print(list.Done());
    return 0;
  }
  if (cmd == L"wait-window") {
    HWND w = PollUntil(TimeoutArg(opts), [&]() -> HWND {
      auto found = FindWindows(sel, filter);
      return found.empty() ? nullptr : found.front();
    });
    if (!w) return Fail(2, L"wait-window: no such window appeared");
    Print(WindowJson(w));
    return 0;
  }
  if (cmd == L"click") return CmdClick(opts);
  if (cmd == L"close") {
    HWND h = HwndArg(opts);
    if (!h || !PostMessageW(h, WM_CLOSE, 0, 0)) return Fail(1, L"close: no such window");
    Print(JObject().Num("closed", HandleNumber(h)).Done());
    return 0;
  }
  if (cmd == L"move") {
    // Waited for: for another thread's window the move is a sent message.
    HWND h = HwndArg(opts);
    if (!h || !opts.count(L"x") || !opts.count(L"y")) return Fail(1, L"move: give --hwnd, --x and --y");
    if (!SetWindowPos(h, nullptr, std::wcstol(opts[L"x"].c_str(), nullptr, 10),
                      std::wcstol(opts[L"y"].c_str(), nullptr, 10), 0, 0,
                      SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE))
      return Fail(1, L"move: the window was not moved");
    Print(WindowJson(h));
    return 0;
  }
  if (cmd == L"ps") {
    sel.Refresh();
    JList list = JArray();
    for (const Process& p : Processes())
      if (sel.Matches(p.pid)) list.Add(JObject().Num("pid", p.pid).Str("image", p.image).Done());
    Print(list.Done());
    return 0;
  }
  if (cmd == L"threads") return CmdThreads(sel);
  if (cmd == L"kill") return CmdKill(sel);
  if (cmd == L"fileage") {
    if (positional.size() != 1) return Fail(1, L"usage: wintool fileage PATH");
    return CmdFileAge(positional[0]);
  }
  return Fail(1, L"unknown command " + cmd);
}
