// vorpix.comfyui.warden: restart a ComfyUI server and wait until it answers.
//
// The manager never raises for a failed request: it logs or prints and goes
// on.  Every module-level name (requests, time, logging, print) and every
// instance attribute is read at the moment of use, so tests that swap the
// module's `requests` or `time`, and subclasses or instances that override a
// method or an attribute, change what happens.  The except clauses behave as
// the interpreter's: the class is looked up when an exception arrives, the
// caught exception is the one being handled while its handler runs (so an
// error from a handler chains to it), and anything that is not an Exception
// (KeyboardInterrupt, SystemExit) passes through untouched.
#include <array>

#include "vx.hpp"

namespace {

#define WARDEN_NAMES(X)                                                                                    \
    X(time) X(logging) X(requests) X(get) X(exceptions) X(ConnectionError) X(sleep) X(getLogger) X(print) \
    X(post) X(warning)                                                                                     \
    X(base_url) X(reboot_api) X(stats_api) X(timeout) X(max_wait) X(poll_interval) X(flag) X(logger)      \
    X(debug) X(error) X(status_code) X(rstrip) X(trigger_reboot) X(wait_service_ready)
VX_NAMES(Names, WARDEN_NAMES)

struct State : vx::StateBase<Names> {
    PyObject* dunder_name = nullptr;  // "__name__", for the logger's name
    // The constructor's constant text.
    PyObject* reboot_path = nullptr;  // "/api/manager/reboot"
    PyObject* stats_path = nullptr;   // "/api/system_stats"
    PyObject* flag_head = nullptr;    // "comfyui服务重启 ["
    PyObject* flag_tail = nullptr;    // "]"
    PyObject* v2_path = nullptr;      // "/api/v2/manager/reboot", the 4.x manager's route

    // Every object above: the core visits and clears them.
    PyObject** fields[6] = {&dunder_name, &reboot_path, &stats_path, &flag_head, &flag_tail, &v2_path};
};

using vx::Ref;
using N = Names;
using Ctx = vx::Ctx<State>;

// -- exception handling --------------------------------------------------------

// While an except clause runs, the caught exception is the handled one
// (sys.exception()); whatever the handler raises gets it as __context__.
class Handling {
public:
    explicit Handling(PyObject* exc) : saved_(Ref::steal(PyErr_GetHandledException())) {
        PyErr_SetHandledException(exc);
    }
    ~Handling() { PyErr_SetHandledException(saved_.get()); }
    Handling(const Handling&) = delete;
    Handling& operator=(const Handling&) = delete;

private:
    Ref saved_;
};

// The interpreter refuses to match against anything but exception classes
// (or tuples of them); so do we, with its message.
bool valid_except_type(PyObject* t) {
    auto is_exc_class = [](PyObject* o) { return PyType_Check(o) && PyExceptionClass_Check(o); };
    if (PyTuple_Check(t)) {
        for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(t); i++)
            if (!is_exc_class(PyTuple_GET_ITEM(t, i))) goto bad;
        return true;
    }
    if (is_exc_class(t)) return true;
bad:
    PyErr_SetString(PyExc_TypeError, "catching classes that do not inherit from BaseException is not allowed");
    return false;
}

// `except requests.exceptions.ConnectionError`: 1 match, 0 not, -1 error.
int is_connection_error(Ctx& c, PyObject* exc) {
    Ref cls = c.global_attr(N::requests, N::exceptions, N::ConnectionError);
    if (!cls || !valid_except_type(cls.get())) return -1;
    return PyErr_GivenExceptionMatches(exc, cls.get());
}

// -- the pieces every method uses ------------------------------------------------

// One logger argument: an attribute of self, read when the call is made, or
// a value already at hand.
struct Arg {
    int attr = -1;
    PyObject* value = nullptr;
};
Arg attr(int name) { return Arg{name, nullptr}; }
Arg value(PyObject* v) { return Arg{-1, v}; }

// self.logger.<level>(fmt, args...): the format and its arguments are passed
// apart, for the logger to join with %.  The arrays are sized by the
// arguments given, at compile time, so there is no count to overrun.
template <size_t Count>
Ref log(Ctx& c, PyObject* self, int level, const char* fmt, const Arg (&args)[Count]) {
    State& s = st(c);
    Ref logger = vx::getattr(self, s.n(N::logger));
    if (!logger) return Ref();
    Ref method = vx::getattr(logger.get(), s.n(level));
    if (!method) return Ref();
    std::array<Ref, Count + 1> hold;
    std::array<PyObject*, Count + 1> argv{};
    hold[0] = vx::str(fmt);
    if (!hold[0]) return Ref();
    argv[0] = hold[0].get();
    for (size_t i = 0; i < Count; i++) {
        const Arg& a = args[i];
        hold[i + 1] = a.attr >= 0 ? vx::getattr(self, s.n(a.attr)) : Ref::borrow(a.value);
        if (!hold[i + 1]) return Ref();
        argv[i + 1] = hold[i + 1].get();
    }
    return Ref::steal(PyObject_Vectorcall(method.get(), argv.data(), Count + 1, nullptr));
}

// requests.<verb>(url, timeout=self.timeout)
Ref http(Ctx& c, PyObject* self, int verb, PyObject* url) {
    Ref fn = c.global_attr(N::requests, verb);
    if (!fn) return Ref();
    Ref timeout = c.attr(self, N::timeout);
    if (!timeout) return Ref();
    Ref kwnames = Ref::steal(PyTuple_Pack(1, c.n(N::timeout)));
    if (!kwnames) return Ref();
    PyObject* argv[] = {url, timeout.get()};
    return vx::call_kw(fn.get(), argv, 1, kwnames.get());
}

// print(f"{self.flag} <text>{tail}"): print looked up as a global, then in
// the builtins; the pieces formatted as an f-string formats them.
bool print_line(Ctx& c, PyObject* self, const char* text, PyObject* tail) {
    Ref print = vx::global_or_builtin(c.module(), c.n(N::print));
    if (!print) return false;
    Ref flag = c.attr(self, N::flag);
    if (!flag) return false;
    Ref line = Ref::steal(PyObject_Format(flag.get(), nullptr));
    if (!line) return false;
    Ref middle = vx::str(text);
    if (!middle) return false;
    line = Ref::steal(PyUnicode_Concat(line.get(), middle.get()));
    if (!line) return false;
    if (tail) {
        Ref end = Ref::steal(PyObject_Format(tail, nullptr));
        if (!end) return false;
        line = Ref::steal(PyUnicode_Concat(line.get(), end.get()));
        if (!line) return false;
    }
    return bool(vx::call(print.get(), line.get()));
}

// -- __init__ ------------------------------------------------------------------------

// f"{self.base_url}<path>"; `stored` is what the constructor has just set,
// which the read gives back when nothing on the class intervenes.
Ref api_url(Ctx& c, PyObject* self, PyObject* path, PyObject* stored) {
    if (vx::fast::plain_instance_attr(self, c.n(N::base_url)) && PyUnicode_CheckExact(stored))
        return vx::fast::concat({stored, path});
    Ref base = c.attr(self, N::base_url);
    if (!base) return Ref();
    Ref head = Ref::steal(PyObject_Format(base.get(), nullptr));
    if (!head) return Ref();
    return Ref::steal(PyUnicode_Concat(head.get(), path));
}

constexpr vx::Param init_params[] = {
    {"self"},
    {"base_url", "str", "http://127.0.0.1:8188"},
    {"timeout", "int", 5},
    {"max_wait_seconds", "int", 60},
    {"poll_interval", "float", 2.0},
    {"logger", "Optional[logging.Logger]", vx::None},
};

PyObject* init(Ctx::Args<init_params> c) {
    State& s = st(c);
    PyObject* self = c.arg<"self">();
    PyObject* base_url = c.arg<"base_url">();
    Ref timeout = vx::to_int(c.arg<"timeout">(), "timeout");
    if (!timeout) return nullptr;
    Ref max_wait = vx::to_int(c.arg<"max_wait_seconds">(), "max_wait_seconds");
    if (!max_wait) return nullptr;
    double poll = 0;
    if (!vx::to_double(c.arg<"poll_interval">(), &poll)) return nullptr;
    if (!vx::expect_str(base_url, "base_url")) return nullptr;
    PyObject* logger = c.arg<"logger">();
    // float() of a float is the object itself.
    PyObject* poll_arg = c.arg<"poll_interval">();
    Ref poll_interval = PyFloat_CheckExact(poll_arg) ? Ref::borrow(poll_arg) : vx::real(poll);
    if (!poll_interval) return nullptr;

    // base_url.rstrip("/"): the same object when nothing is stripped.
    Py_ssize_t end = PyUnicode_GET_LENGTH(base_url);
    while (end > 0 && PyUnicode_READ_CHAR(base_url, end - 1) == '/') end--;
    Ref stripped = Ref::steal(PyUnicode_Substring(base_url, 0, end));
    if (!stripped || !c.set_attr(self, N::base_url, stripped.get())) return nullptr;
    Ref reboot = api_url(c, self, s.reboot_path, stripped.get());
    if (!reboot || !c.set_attr(self, N::reboot_api, reboot.get())) return nullptr;
    Ref stats = api_url(c, self, s.stats_path, stripped.get());
    if (!stats || !c.set_attr(self, N::stats_api, stats.get())) return nullptr;
    if (!c.set_attr(self, N::timeout, timeout.get()) || !c.set_attr(self, N::max_wait, max_wait.get()) ||
        !c.set_attr(self, N::poll_interval, poll_interval.get()))
        return nullptr;

    // The tag shows the URL as the caller wrote it, slashes and all.
    Ref flag = vx::fast::concat({s.flag_head, base_url, s.flag_tail});
    if (!flag || !c.set_attr(self, N::flag, flag.get())) return nullptr;

    int given = PyObject_IsTrue(logger);
    if (given < 0) return nullptr;
    Ref chosen;
    if (given) {
        chosen = Ref::borrow(logger);
    } else {
        // logging.getLogger(__name__), both names read now.
        PyObject* globals = PyModule_GetDict(c.module());
        PyObject* logging_mod = PyDict_GetItemWithError(globals, s.n(N::logging));
        PyObject* get_logger = logging_mod ? vx::fast::module_entry(logging_mod, s.n(N::getLogger)) : nullptr;
        PyObject* name = get_logger ? PyDict_GetItemWithError(globals, s.dunder_name) : nullptr;
        if (name) {
            chosen = vx::call(get_logger, name);
        } else {
            PyErr_Clear();  // the look-ups below meet the same error again
            Ref get_logger_ref = c.global_attr(N::logging, N::getLogger);
            if (!get_logger_ref) return nullptr;
            Ref name_ref = vx::global(c.module(), s.dunder_name);
            if (!name_ref) return nullptr;
            chosen = vx::call(get_logger_ref.get(), name_ref.get());
        }
        if (!chosen) return nullptr;
    }
    if (!c.set_attr(self, N::logger, chosen.get())) return nullptr;
    Py_RETURN_NONE;
}

// -- trigger_reboot --------------------------------------------------------------

// The reply's status code, when it is an int (an IntEnum such as
// HTTPStatus too): 1 with *status and *code set, 0 when the reply has no
// status code or one of another type (a stand-in for a reply, not judged),
// -1 with an exception set.  Codes beyond a long are clamped, which keeps
// their side of 400.
int int_status(Ctx& c, PyObject* reply, Ref* status, long* code) {
    PyObject* got = nullptr;
    int found = PyObject_GetOptionalAttr(reply, c.n(N::status_code), &got);
    *status = Ref::steal(got);
    if (found <= 0) return found;
    if (!PyLong_Check(got)) return 0;
    int overflow = 0;
    long v = PyLong_AsLongAndOverflow(got, &overflow);
    if (v == -1 && PyErr_Occurred()) return -1;
    *code = overflow > 0 ? LONG_MAX : overflow < 0 ? LONG_MIN : v;
    return 1;
}

// The last restart request sent: its URL and its reply's status.
struct Asked {
    Ref url;
    Ref status;
    long code = 0;
    int judged = 0;  // 1 when the status is an int, `code` then holding it

    // ComfyUI answers a route it lacks with 404 to a GET and 405 to a POST;
    // a route that takes the other method answers 405 as well.
    bool route_missing() const { return judged && (code == 404 || code == 405); }
};

// requests.<verb>(url, timeout=self.timeout), the reply judged into *last.
// False with an exception set.
bool ask(Ctx& c, PyObject* self, int verb, PyObject* url, Asked* last) {
    Ref reply = http(c, self, verb, url);
    if (!reply) return false;
    last->url = Ref::borrow(url);
    last->judged = int_status(c, reply.get(), &last->status, &last->code);
    return last->judged >= 0;
}

// The 4.x manager's route for a URL that ends with the default restart
// path: 1 with *out set, 0 for any other URL, -1 with an exception set.
int v2_route(Ctx& c, PyObject* url, Ref* out) {
    State& s = st(c);
    if (!PyUnicode_Check(url)) return 0;
    Py_ssize_t ends = PyUnicode_Tailmatch(url, s.reboot_path, 0, PY_SSIZE_T_MAX, 1);
    if (ends <= 0) return int(ends);
    Py_ssize_t head = PyUnicode_GET_LENGTH(url) - PyUnicode_GET_LENGTH(s.reboot_path);
    Ref base = Ref::steal(PyUnicode_Substring(url, 0, head));
    if (!base) return -1;
    *out = Ref::steal(PyUnicode_Concat(base.get(), s.v2_path));
    return *out ? 1 : -1;
}

// The guarded region: the requests, the first message and the verdict on
// the last reply.  False with an exception set when anything in it raised.
//
// Two lines of the manager serve the restart, each having moved from GET
// to POST: 3.x at /api/manager/reboot, and 4.x (the pip package) at
// /api/v2/manager/reboot only.  The older line is asked first, so a 3.x
// server meets the requests it always met; any answer but 404 or 405 (a
// 403 for the security level included) ends the search.
bool send_reboot(Ctx& c, PyObject* self) {
    Asked last;
    Ref url = c.attr(self, N::reboot_api);
    if (!url || !ask(c, self, N::get, url.get(), &last)) return false;
    if (last.route_missing()) {
        url = c.attr(self, N::reboot_api);
        if (!url || !ask(c, self, N::post, url.get(), &last)) return false;
        // Only the default route has a 4.x counterpart; a URL the caller
        // chose is asked as it stands.
        Ref v2;
        int mapped = last.route_missing() ? v2_route(c, url.get(), &v2) : 0;
        if (mapped < 0) return false;
        if (mapped) {
            if (!ask(c, self, N::post, v2.get(), &last)) return false;
            if (last.judged && last.code == 405 && !ask(c, self, N::get, v2.get(), &last)) return false;
        }
    }
    if (!log(c, self, N::debug, "%s 调用重启接口 url=%s", {attr(N::flag), attr(N::reboot_api)})) return false;
    // A refused restart (403 for the manager's security level, or no route
    // found) leaves the old server up, and the wait would then report it
    // ready: say so where a default logger shows it, naming the URL that
    // gave the last answer.
    if (!last.judged || last.code < 400) return true;
    return bool(log(c, self, N::warning, "%s 重启接口返回状态码%s，服务未重启 url=%s",
                    {attr(N::flag), value(last.status.get()), value(last.url.get())}));
}

constexpr vx::Param self_only[] = {{"self"}};

PyObject* trigger_reboot(Ctx::Args<self_only> c) {
    PyObject* self = c.arg<"self">();
    if (send_reboot(c, self)) Py_RETURN_NONE;
    Ref exc = Ref::steal(PyErr_GetRaisedException());
    Handling handling(exc.get());
    int conn = is_connection_error(c, exc.get());
    if (conn < 0) return nullptr;
    if (conn) {
        Ref text = Ref::steal(PyObject_Str(exc.get()));
        if (!text) return nullptr;
        Ref marker = vx::str("Remote end closed connection");
        if (!marker) return nullptr;
        // A ComfyUI that restarts drops the connection without a reply: the
        // request got through.
        int dropped = PySequence_Contains(text.get(), marker.get());
        if (dropped < 0) return nullptr;
        Ref done = dropped ? log(c, self, N::debug, "%s 服务接收重启指令，主动断开连接，开始等待恢复 url=%s",
                                 {attr(N::flag), attr(N::reboot_api)})
                           : log(c, self, N::debug, "%s 连接异常：%s url=%s",
                                 {attr(N::flag), value(text.get()), attr(N::reboot_api)});
        if (!done) return nullptr;
        Py_RETURN_NONE;
    }
    if (!PyErr_GivenExceptionMatches(exc.get(), PyExc_Exception)) {
        PyErr_SetRaisedException(exc.release());
        return nullptr;
    }
    Ref text = Ref::steal(PyObject_Str(exc.get()));
    if (!text) return nullptr;
    if (!log(c, self, N::debug, "%s 发起重启请求异常: %s url=%s",
             {attr(N::flag), value(text.get()), attr(N::reboot_api)}))
        return nullptr;
    Py_RETURN_NONE;
}

// -- wait_service_ready ------------------------------------------------------------

// One probe, the guarded region of the loop: 1 the server answered 200,
// 0 it answered something else, -1 an exception is set.
int probe(Ctx& c, PyObject* self) {
    Ref url = c.attr(self, N::stats_api);
    if (!url) return -1;
    Ref resp = http(c, self, N::get, url.get());
    if (!resp) return -1;
    Ref status = c.attr(resp.get(), N::status_code);
    if (!status) return -1;
    Ref ok_code = vx::integer(200);
    if (!ok_code) return -1;
    int ok = PyObject_RichCompareBool(status.get(), ok_code.get(), Py_EQ);
    if (ok < 0) return -1;
    if (ok) return log(c, self, N::debug, "%s 服务已恢复正常，状态码200", {attr(N::flag)}) ? 1 : -1;
    status = c.attr(resp.get(), N::status_code);
    if (!status) return -1;
    return log(c, self, N::debug, "%s 接口返回异常状态码 %s，继续等待...", {attr(N::flag), value(status.get())}) ? 0
                                                                                                              : -1;
}

// The except clauses after a failed probe: true when handled.
bool probe_failed(Ctx& c, PyObject* self) {
    Ref exc = Ref::steal(PyErr_GetRaisedException());
    Handling handling(exc.get());
    int conn = is_connection_error(c, exc.get());
    if (conn < 0) return false;
    if (conn) return print_line(c, self, " 服务未启动/连接拒绝，等待中...", nullptr);
    if (!PyErr_GivenExceptionMatches(exc.get(), PyExc_Exception)) {
        PyErr_SetRaisedException(exc.release());
        return false;
    }
    return print_line(c, self, " 请求异常: ", exc.get());
}

PyObject* wait_service_ready(Ctx::Args<self_only> c) {
    PyObject* self = c.arg<"self">();
    Ref start = vx::call(c.global_attr(N::time, N::time));
    if (!start) return nullptr;
    if (!log(c, self, N::debug, "%s 开始轮询 %s，最长等待 %ss",
             {attr(N::flag), attr(N::stats_api), attr(N::max_wait)}))
        return nullptr;
    for (;;) {
        // The deadline is tested before each probe only.
        Ref now = vx::call(c.global_attr(N::time, N::time));
        if (!now) return nullptr;
        Ref elapsed = Ref::steal(PyNumber_Subtract(now.get(), start.get()));
        if (!elapsed) return nullptr;
        Ref limit = c.attr(self, N::max_wait);
        if (!limit) return nullptr;
        int go_on = PyObject_RichCompareBool(elapsed.get(), limit.get(), Py_LT);
        if (go_on < 0) return nullptr;
        if (!go_on) break;

        int r = probe(c, self);
        if (r > 0) Py_RETURN_TRUE;
        if (r < 0 && !probe_failed(c, self)) return nullptr;

        Ref interval = c.attr(self, N::poll_interval);
        if (!interval) return nullptr;
        if (!vx::call(c.global_attr(N::time, N::sleep), interval.get())) return nullptr;
    }
    if (!log(c, self, N::error, "%s 超时 %ss，服务未恢复", {attr(N::flag), attr(N::max_wait)})) return nullptr;
    Py_RETURN_FALSE;
}

// -- run_reboot_and_wait -----------------------------------------------------------

PyObject* run_reboot_and_wait(Ctx::Args<self_only> c) {
    State& s = st(c);
    PyObject* self = c.arg<"self">();
    if (!vx::call_method(self, s.n(N::trigger_reboot))) return nullptr;
    Ref ready = vx::call_method(self, s.n(N::wait_service_ready));
    if (!ready) return nullptr;
    int ok = PyObject_IsTrue(ready.get());
    if (ok < 0) return nullptr;
    Ref done = ok ? log(c, self, N::debug, "%s 重启完成，服务正常可用", {attr(N::flag)})
                  : log(c, self, N::error, "%s 重启后超时未恢复", {attr(N::flag)});
    if (!done) return nullptr;
    return ready.release();
}

// -- declarations ------------------------------------------------------------------

const vx::FuncDef init_def{.name = "__init__", .body = vx::body<init>};
const vx::FuncDef trigger_def{.name = "trigger_reboot", .body = vx::body<trigger_reboot>,
                              .doc = "发起重启请求，无返回值；远程断开视为下发成功", .returns = "None"};
const vx::FuncDef wait_def{.name = "wait_service_ready", .body = vx::body<wait_service_ready>,
                           .doc = "轮询检测服务是否恢复，60秒超时", .returns = "bool"};
const vx::FuncDef run_def{.name = "run_reboot_and_wait", .body = vx::body<run_reboot_and_wait>,
                          .doc = "完整流程：发起重启 + 等待恢复", .returns = "bool"};

constexpr const char* class_doc =
    "\n    ComfyUI 服务管理工具\n\n"
    "    功能：\n"
    "    - 调用 reboot 接口发起服务重启\n"
    "    - 轮询 system_stats 接口等待服务恢复\n"
    "    - 完整流程：重启 + 等待恢复\n"
    "    ";

int exec_module(PyObject* m, State& s) {
    s.dunder_name = PyUnicode_InternFromString("__name__");
    s.reboot_path = PyUnicode_FromString("/api/manager/reboot");
    s.stats_path = PyUnicode_FromString("/api/system_stats");
    s.flag_head = PyUnicode_FromString("comfyui服务重启 [");
    s.flag_tail = PyUnicode_FromString("]");
    s.v2_path = PyUnicode_FromString("/api/v2/manager/reboot");
    for (PyObject** f : s.fields)
        if (!*f) return -1;
    if (vx::bind_import(m, "time", "time") < 0) return -1;
    if (vx::bind_import(m, "logging", "logging") < 0) return -1;
    if (vx::bind_import(m, "requests", "requests") < 0) return -1;
    if (vx::bind_from(m, "typing", {"Optional"}) < 0) return -1;

    vx::ClassBuilder b(s, "ComfyUIManager", class_doc);
    b.method(init_def).method(trigger_def).method(wait_def).method(run_def);
    return vx::add_class(m, b, "ComfyUIManager");
}

}  // namespace

VX_MODULE(warden, State, exec_module, nullptr)
