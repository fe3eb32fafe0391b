"""ComfyUIManager against real HTTP servers on 127.0.0.1.

Each server runs in a thread, answers by a small script and is stopped by
the test's teardown or, failing that, by its own watchdog a few seconds on.
Pauses are counted through a stand-in for the module's `time` where the
test needs to see them.
"""

import inspect
import logging
import socket
import threading
import time
import types
from http import HTTPStatus
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

import pytest
import requests

from vorpix.comfyui import warden
from vorpix.comfyui.warden import ComfyUIManager

REBOOT = "/api/manager/reboot"
V2 = "/api/v2/manager/reboot"
STATS = "/api/system_stats"
POST_REBOOT = "POST " + REBOOT
POST_V2 = "POST " + V2
SENT = "%s 调用重启接口 url=%s"
DROPPED = "%s 服务接收重启指令，主动断开连接，开始等待恢复 url=%s"
CONN_FAILED = "%s 连接异常：%s url=%s"
FAILED = "%s 发起重启请求异常: %s url=%s"
REFUSED = "%s 重启接口返回状态码%s，服务未重启 url=%s"
WATCHDOG = 8.0  # no server outlives this, whatever happens to the test


@pytest.fixture(autouse=True)
def _no_proxy(monkeypatch):
    # Requests to the local servers must never be sent through a proxy.
    for name in ("NO_PROXY", "no_proxy"):
        monkeypatch.setenv(name, "127.0.0.1,localhost")


# -- local stand-ins for a ComfyUI server -------------------------------------


class Stub:
    """An HTTP server that answers each path from a script.

    A route is a path for GET, or "POST " and the path.  A script is a list
    of actions used in turn (the last one repeats): an int answers with that
    status, "drop" closes the connection without a reply, "restart" drops
    the connection after taking the listener away, and brings it back on the
    same port after `down_for` seconds.  A path without a route answers as
    ComfyUI does: 404 to a GET, 405 to a POST.  The headers and body of
    every request are kept in `sent`.
    """

    def __init__(self, routes, down_for=0.4):
        self.routes = {path: list(script) for path, script in routes.items()}
        self.hits = []
        self.sent = []
        self.down_for = down_for
        self.port = 0
        self.lock = threading.Lock()
        self.stopped = False
        self.httpd = None
        self._listen()
        self.watchdog = threading.Timer(WATCHDOG, self.stop)
        self.watchdog.daemon = True
        self.watchdog.start()

    @property
    def url(self):
        return f"http://127.0.0.1:{self.port}"

    def _listen(self):
        with self.lock:
            if self.stopped:
                return
            httpd = ThreadingHTTPServer(("127.0.0.1", self.port), self._handler())
            self.port = httpd.server_address[1]
            self.httpd = httpd
        threading.Thread(target=httpd.serve_forever, kwargs={"poll_interval": 0.05}, daemon=True).start()

    def _close(self):
        with self.lock:
            httpd, self.httpd = self.httpd, None
        if httpd is not None:
            httpd.shutdown()
            httpd.server_close()

    def stop(self):
        with self.lock:
            self.stopped = True
        self._close()
        self.watchdog.cancel()

    def _next(self, route, headers, body):
        with self.lock:
            self.hits.append(route)
            self.sent.append((dict(headers), body))
            script = self.routes.get(route, [405 if route.startswith("POST ") else 404])
            return script.pop(0) if len(script) > 1 else script[0]

    def _handler(self):
        stub = self

        class Handler(BaseHTTPRequestHandler):
            def do_GET(self):
                self._answer(self.path)

            def do_POST(self):
                self._answer("POST " + self.path)

            def _answer(self, route):
                body = self.rfile.read(int(self.headers.get("Content-Length", 0)))
                self._act(stub._next(route, self.headers, body))

            def _act(self, action):
                if action == "restart":
                    # Gone before the client learns the request arrived, as a
                    # restarting server is.
                    stub._close()
                    comeback = threading.Timer(stub.down_for, stub._listen)
                    comeback.daemon = True
                    comeback.start()
                if action in ("drop", "restart"):
                    self.close_connection = True
                    return
                body = b"{}"
                self.send_response(action)
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def log_message(self, *args):
                pass

        return Handler


@pytest.fixture
def serve():
    servers = []

    def start(down_for=0.4, paths=(), **routes):
        """Routes by name, or by route in `paths`."""
        names = {"reboot": REBOOT, "stats": STATS, "post": POST_REBOOT, "v2": V2, "v2post": POST_V2}
        s = Stub({**dict(paths), **{names[k]: v for k, v in routes.items()}}, down_for)
        servers.append(s)
        return s

    yield start
    for s in servers:
        s.stop()


@pytest.fixture
def refused_url():
    # A bound port that does not listen: every connection is refused.
    with socket.socket() as sock:
        sock.bind(("127.0.0.1", 0))
        yield f"http://127.0.0.1:{sock.getsockname()[1]}"


@pytest.fixture
def log():
    """Records (level, message, args) of the module's own logger."""
    records = []

    class Keep(logging.Handler):
        def emit(self, record):
            records.append((record.levelname, record.msg, record.args))

    logger = logging.getLogger("vorpix.comfyui.warden")
    handler = Keep(logging.DEBUG)
    old = logger.level
    logger.setLevel(logging.DEBUG)
    logger.addHandler(handler)
    yield records
    logger.removeHandler(handler)
    logger.setLevel(old)


class Clock:
    """Stands in for the module's `time`: a clock that only pauses move."""

    def __init__(self, on_sleep=None):
        self.now = 1000.0
        self.pauses = []
        self.on_sleep = on_sleep

    def time(self):
        return self.now

    def sleep(self, seconds):
        self.pauses.append(seconds)
        if self.on_sleep:
            self.on_sleep()
        self.now += seconds


def counting_sleep(monkeypatch):
    """Real clock, pauses recorded and not taken."""
    pauses = []
    monkeypatch.setattr(warden, "time", types.SimpleNamespace(time=time.time, sleep=pauses.append))
    return pauses


# -- module and class shape ----------------------------------------------------


def test_module_namespace_and_class():
    names = [n for n in vars(warden) if not n.startswith("__")]
    assert names == ["time", "logging", "requests", "Optional", "ComfyUIManager"]
    import typing

    assert (warden.time, warden.logging, warden.requests, warden.Optional) == (
        time, logging, requests, typing.Optional)
    assert ComfyUIManager.__bases__ == (object,)
    assert ComfyUIManager.__module__ == "vorpix.comfyui.warden"
    assert ComfyUIManager.__doc__ == (
        "\n    ComfyUI 服务管理工具\n\n    功能：\n    - 调用 reboot 接口发起服务重启\n"
        "    - 轮询 system_stats 接口等待服务恢复\n    - 完整流程：重启 + 等待恢复\n    ")


def test_constructor_signature():
    init = ComfyUIManager.__init__
    assert init.__defaults__ == ("http://127.0.0.1:8188", 5, 60, 2.0, None)
    assert init.__annotations__ == {
        "base_url": "str", "timeout": "int", "max_wait_seconds": "int",
        "poll_interval": "float", "logger": "Optional[logging.Logger]"}
    assert init.__doc__ is None
    assert list(inspect.signature(ComfyUIManager).parameters) == [
        "base_url", "timeout", "max_wait_seconds", "poll_interval", "logger"]


@pytest.mark.parametrize("name, doc, returns", [
    ("trigger_reboot", "发起重启请求，无返回值；远程断开视为下发成功", "None"),
    ("wait_service_ready", "轮询检测服务是否恢复，60秒超时", "bool"),
    ("run_reboot_and_wait", "完整流程：发起重启 + 等待恢复", "bool"),
])
def test_method_docs_and_annotations(name, doc, returns):
    method = getattr(ComfyUIManager, name)
    assert method.__doc__ == doc
    assert method.__annotations__ == {"return": returns}
    assert list(inspect.signature(method).parameters) == ["self"]


# -- construction ----------------------------------------------------------------


def test_defaults():
    m = ComfyUIManager()
    assert vars(m) == {
        "base_url": "http://127.0.0.1:8188",
        "reboot_api": "http://127.0.0.1:8188/api/manager/reboot",
        "stats_api": "http://127.0.0.1:8188/api/system_stats",
        "timeout": 5,
        "max_wait": 60,
        "poll_interval": 2.0,
        "flag": "comfyui服务重启 [http://127.0.0.1:8188]",
        "logger": logging.getLogger("vorpix.comfyui.warden"),
    }
    assert type(m.poll_interval) is float


@pytest.mark.parametrize("given, base", [
    ("http://127.0.0.1:8188//", "http://127.0.0.1:8188"),
    ("http://h:1/comfy/", "http://h:1/comfy"),
    ("http://h:1/comfy", "http://h:1/comfy"),
    ("", ""),
])
def test_urls_strip_slashes_but_tag_keeps_them(given, base):
    m = ComfyUIManager(given)
    assert (m.base_url, m.reboot_api, m.stats_api) == (base, base + REBOOT, base + STATS)
    assert m.flag == f"comfyui服务重启 [{given}]"


def test_number_conversions():
    m = ComfyUIManager(timeout=2.9, max_wait_seconds=-7.9, poll_interval=1)
    assert (m.timeout, m.max_wait, m.poll_interval) == (2, -7, 1.0)
    assert (type(m.timeout), type(m.max_wait), type(m.poll_interval)) == (int, int, float)
    big = 10**30
    assert ComfyUIManager(timeout=big).timeout == big


class Text(str):
    pass


@pytest.mark.parametrize("kwargs, message", [
    ({"timeout": "5"}, "Argument 'timeout' has incorrect type (expected int, got str)"),
    ({"max_wait_seconds": None}, "Argument 'max_wait_seconds' has incorrect type (expected int, got NoneType)"),
    ({"base_url": None}, "Argument 'base_url' has incorrect type (expected str, got NoneType)"),
    ({"base_url": Text("http://x")}, "Argument 'base_url' has incorrect type (expected str, got Text)"),
    ({"base_url": b"http://x"}, "Argument 'base_url' has incorrect type (expected str, got bytes)"),
    # The first failure in checking order is the one reported.
    ({"base_url": None, "max_wait_seconds": "x", "timeout": []},
     "Argument 'timeout' has incorrect type (expected int, got list)"),
    ({"base_url": None, "max_wait_seconds": "x"},
     "Argument 'max_wait_seconds' has incorrect type (expected int, got str)"),
])
def test_argument_errors(kwargs, message):
    with pytest.raises(TypeError) as info:
        ComfyUIManager(**kwargs)
    assert str(info.value) == message


def test_poll_interval_without_float_conversion_checked_before_base_url():
    with pytest.raises(TypeError) as info:
        ComfyUIManager(base_url=None, poll_interval="2")
    assert "base_url" not in str(info.value)
    with pytest.raises(TypeError):
        ComfyUIManager(poll_interval=None)


@pytest.mark.parametrize("falsy", [None, 0, "", [], False])
def test_falsy_logger_gives_module_logger(falsy):
    assert ComfyUIManager(logger=falsy).logger is logging.getLogger("vorpix.comfyui.warden")


def test_truthy_logger_is_kept_and_getlogger_is_late_bound(monkeypatch):
    mine = logging.Logger("mine")
    assert ComfyUIManager(logger=mine).logger is mine
    asked = []
    monkeypatch.setattr(warden, "logging", types.SimpleNamespace(getLogger=lambda n: asked.append(n) or "L"))
    assert ComfyUIManager().logger == "L"
    assert asked == ["vorpix.comfyui.warden"]


# -- trigger_reboot ---------------------------------------------------------------


ALL_FOUR = [REBOOT, POST_REBOOT, POST_V2, V2]


# How each line of the manager answers, and what the warden sends it.  The
# last column is the status and route of a refused restart's warning.
@pytest.mark.parametrize("routes, hits, first, refused", [
    # 3.x up to 3.39: GET.
    ({"reboot": [200]}, [REBOOT], SENT, None),
    ({"reboot": ["drop"]}, [REBOOT], DROPPED, None),
    ({"reboot": [302]}, [REBOOT], SENT, None),
    # 3.40 and later: POST only.
    ({"reboot": [404], "post": [200]}, [REBOOT, POST_REBOOT], SENT, None),
    ({"reboot": [405], "post": ["drop"]}, [REBOOT, POST_REBOOT], DROPPED, None),
    # 4.0 and 4.1: GET, on /v2 only.
    ({"v2": [200]}, ALL_FOUR, SENT, None),
    ({"v2": ["drop"]}, ALL_FOUR, DROPPED, None),
    # 4.2 and later: POST, on /v2 only.
    ({"v2post": [200]}, ALL_FOUR[:3], SENT, None),
    ({"v2post": ["drop"]}, ALL_FOUR[:3], DROPPED, None),
    # Refused at each route (a security level above "normal"): no route
    # after it is asked.
    ({"reboot": [403]}, [REBOOT], SENT, (403, REBOOT)),
    ({"post": [403]}, [REBOOT, POST_REBOOT], SENT, (403, REBOOT)),
    ({"v2post": [403]}, ALL_FOUR[:3], SENT, (403, V2)),
    ({"v2": [403]}, ALL_FOUR, SENT, (403, V2)),
    # No manager: every route missing, the last answer names /v2.
    ({}, ALL_FOUR, SENT, (404, V2)),
    # Only a 405 from /v2 sends the GET there.
    ({"v2post": [404]}, ALL_FOUR[:3], SENT, (404, V2)),
    # Other errors are not a missing route: the search stops.
    ({"reboot": [400]}, [REBOOT], SENT, (400, REBOOT)),
    ({"reboot": [500]}, [REBOOT], SENT, (500, REBOOT)),
    ({"reboot": [503]}, [REBOOT], SENT, (503, REBOOT)),
    ({"post": [500]}, [REBOOT, POST_REBOOT], SENT, (500, REBOOT)),
])
def test_reboot_routes_of_each_manager_line(serve, log, routes, hits, first, refused):
    s = serve(**routes)
    m = ComfyUIManager(s.url + "/")
    assert m.trigger_reboot() is None
    assert s.hits == hits
    # The first record names reboot_api whichever route took the request.
    expected = [("DEBUG", first, (m.flag, s.url + REBOOT))]
    if refused:
        status, path = refused
        expected.append(("WARNING", REFUSED, (m.flag, status, s.url + path)))
        assert REFUSED % expected[-1][2] == f"{m.flag} 重启接口返回状态码{status}，服务未重启 url={s.url}{path}"
    assert log == expected


@pytest.mark.parametrize("api, hits, refused", [
    # The default route under a path keeps it on /v2.
    ("/comfy" + REBOOT, ["/comfy" + REBOOT, "POST /comfy" + REBOOT, "POST /comfy" + V2], None),
    # A route the caller chose is asked as it stands, and nothing else.
    ("/custom/reboot", ["/custom/reboot", "POST /custom/reboot"], (405, "/custom/reboot")),
    (REBOOT + "/", [REBOOT + "/", "POST " + REBOOT + "/"], (405, REBOOT + "/")),
])
def test_reboot_v2_only_for_the_default_route(serve, log, api, hits, refused):
    s = serve(paths={"POST /comfy" + V2: ["drop"]})
    m = ComfyUIManager(s.url)
    m.reboot_api = s.url + api
    assert m.trigger_reboot() is None
    assert s.hits == hits
    assert log[0][1:] == ((DROPPED if refused is None else SENT), (m.flag, m.reboot_api))
    assert log[1:] == ([("WARNING", REFUSED, (m.flag, refused[0], s.url + refused[1]))] if refused else [])


def test_reboot_requests_have_no_body_and_no_content_type(serve):
    s = serve()
    ComfyUIManager(s.url).trigger_reboot()
    assert s.hits == ALL_FOUR
    for headers, body in s.sent:
        assert body == b""
        assert headers.get("Content-Length", "0") == "0"
        assert "Content-Type" not in headers


def test_reboot_refused_connection(refused_url, log):
    m = ComfyUIManager(refused_url, timeout=2)
    assert m.trigger_reboot() is None
    [(level, msg, args)] = log
    assert (level, msg) == ("DEBUG", "%s 连接异常：%s url=%s")
    assert args[0] == m.flag and args[2] == m.reboot_api
    assert type(args[1]) is str and "Connection refused" in args[1]
    assert "Remote end closed connection" not in args[1]


@pytest.mark.parametrize("base_url, timeout, text", [
    # Not a ConnectionError: no adapter for the scheme; a zero time-out.
    ("ftp://127.0.0.1:1", 5, "No connection adapters were found for 'ftp://127.0.0.1:1/api/manager/reboot'"),
    ("http://127.0.0.1:1", 0, "timeout cannot be set to a value less than or equal to 0"),
])
def test_reboot_other_exception(log, base_url, timeout, text):
    m = ComfyUIManager(base_url, timeout=timeout)
    assert m.trigger_reboot() is None
    [(level, msg, args)] = log
    assert (level, msg) == ("DEBUG", "%s 发起重启请求异常: %s url=%s")
    assert args[0] == m.flag and args[2] == m.reboot_api
    assert type(args[1]) is str and text in args[1]


class FlakyLogger:
    """Fails on the calls whose numbers are listed, records the others."""

    def __init__(self, *fail_on):
        self.calls = []
        self.fail_on = fail_on

    def _log(self, level, msg, *args):
        self.calls.append((level, msg, args))
        if len(self.calls) in self.fail_on:
            raise RuntimeError(f"logger broke on call {len(self.calls)}")

    def debug(self, msg, *args):
        self._log("DEBUG", msg, *args)

    def warning(self, msg, *args):
        self._log("WARNING", msg, *args)

    def error(self, msg, *args):
        self._log("ERROR", msg, *args)


@pytest.mark.parametrize("status, fail_on", [(200, 1), (403, 1), (403, 2)])
def test_reboot_messages_failing_are_caught(serve, status, fail_on):
    # The first message and the warning belong to the guarded region.
    s = serve(reboot=[status])
    lg = FlakyLogger(fail_on)
    m = ComfyUIManager(s.url, logger=lg)
    assert m.trigger_reboot() is None
    assert lg.calls[fail_on - 1][0] == ["DEBUG", "WARNING"][fail_on - 1]
    assert lg.calls[fail_on:] == [("DEBUG", FAILED, (m.flag, f"logger broke on call {fail_on}", m.reboot_api))]


def test_reboot_logger_failing_in_handler_passes_through_chained(refused_url):
    m = ComfyUIManager(refused_url, logger=FlakyLogger(1))
    with pytest.raises(RuntimeError, match="call 1") as info:
        m.trigger_reboot()
    assert isinstance(info.value.__context__, requests.exceptions.ConnectionError)


def test_handled_exception_is_visible_to_the_handler(serve):
    import sys

    seen = []

    class Peek:
        def debug(self, msg, *args):
            seen.append(sys.exception())

    s = serve(reboot=["drop"])
    ComfyUIManager(s.url, logger=Peek()).trigger_reboot()
    assert isinstance(seen[0], requests.exceptions.ConnectionError)
    assert sys.exception() is None


# -- late-bound requests: exception classes looked up when they are needed ------


class MyConnError(Exception):
    pass


def fake_requests(exc):
    def get(url, timeout):
        raise exc

    return types.SimpleNamespace(get=get, exceptions=types.SimpleNamespace(ConnectionError=MyConnError))


class SubConnError(MyConnError):
    pass


@pytest.mark.parametrize("exc, msg", [
    (SubConnError("Remote end closed connection without response"),
     "%s 服务接收重启指令，主动断开连接，开始等待恢复 url=%s"),
    (MyConnError("no route"), "%s 连接异常：%s url=%s"),
    # The real requests class is no longer the one matched.
    (requests.exceptions.ConnectionError("Remote end closed connection"), "%s 发起重启请求异常: %s url=%s"),
])
def test_reboot_matches_the_current_connection_error_class(monkeypatch, log, exc, msg):
    monkeypatch.setattr(warden, "requests", fake_requests(exc))
    assert ComfyUIManager().trigger_reboot() is None
    assert [r[1] for r in log] == [msg]


class Reply:
    def __init__(self, status_code):
        self.status_code = status_code


def scripted_requests(calls, outcomes):
    """A stand-in for `requests` that records its calls and meets them with
    `outcomes` in turn: a reply is returned, an exception raised, a
    function called for the reply."""
    outcomes = list(outcomes)

    def answer(method, args, kwargs):
        calls.append((method, args, kwargs))
        outcome = outcomes.pop(0)
        if isinstance(outcome, BaseException):
            raise outcome
        return outcome() if callable(outcome) else outcome

    return types.SimpleNamespace(
        get=lambda *a, **k: answer("get", a, k), post=lambda *a, **k: answer("post", a, k),
        exceptions=types.SimpleNamespace(ConnectionError=MyConnError))


GOT = "Remote end closed connection without response"
OLD_GET, OLD_POST, V2_POST, V2_GET = ("get", REBOOT), ("post", REBOOT), ("post", V2), ("get", V2)


@pytest.mark.parametrize("outcomes, sent, msgs", [
    ([Reply(405), Reply(200)], [OLD_GET, OLD_POST], [SENT]),
    ([Reply(HTTPStatus.NOT_FOUND), Reply(HTTPStatus.FORBIDDEN)], [OLD_GET, OLD_POST], [SENT, REFUSED]),
    ([Reply(404), Reply(HTTPStatus.METHOD_NOT_ALLOWED), Reply(HTTPStatus.METHOD_NOT_ALLOWED), Reply(200)],
     [OLD_GET, OLD_POST, V2_POST, V2_GET], [SENT]),
    ([Reply(404), Reply(404), Reply(404)], [OLD_GET, OLD_POST, V2_POST], [SENT, REFUSED]),
    # A reply without an int status is not judged: the search stops there.
    ([object()], [OLD_GET], [SENT]),
    ([Reply("404")], [OLD_GET], [SENT]),
    ([Reply(404.0)], [OLD_GET], [SENT]),
    ([Reply(405), Reply(None)], [OLD_GET, OLD_POST], [SENT]),
    ([Reply(404), Reply(405), Reply("405")], [OLD_GET, OLD_POST, V2_POST], [SENT]),
    ([Reply(10**30)], [OLD_GET], [SENT, REFUSED]),
    ([Reply(-10**30)], [OLD_GET], [SENT]),
    # Each request's exceptions are handled as the GET's.
    ([Reply(404), SubConnError(GOT)], [OLD_GET, OLD_POST], [DROPPED]),
    ([Reply(404), MyConnError("no route")], [OLD_GET, OLD_POST], [CONN_FAILED]),
    ([Reply(405), ValueError("bad")], [OLD_GET, OLD_POST], [FAILED]),
    ([Reply(404), Reply(405), SubConnError(GOT)], [OLD_GET, OLD_POST, V2_POST], [DROPPED]),
    ([Reply(404), Reply(405), MyConnError("no route")], [OLD_GET, OLD_POST, V2_POST], [CONN_FAILED]),
    ([Reply(404), Reply(405), Reply(405), SubConnError(GOT)], [OLD_GET, OLD_POST, V2_POST, V2_GET], [DROPPED]),
    ([Reply(404), Reply(405), Reply(405), ValueError("bad")], [OLD_GET, OLD_POST, V2_POST, V2_GET], [FAILED]),
])
def test_reboot_requests_go_through_the_current_requests(monkeypatch, log, outcomes, sent, msgs):
    calls = []
    monkeypatch.setattr(warden, "requests", scripted_requests(calls, outcomes))
    m = ComfyUIManager("http://h:1/", timeout=3)
    assert m.trigger_reboot() is None
    assert calls == [(method, ("http://h:1" + path,), {"timeout": 3}) for method, path in sent]
    assert [r[1] for r in log] == msgs
    # Every record but the warning names reboot_api.
    assert all(r[2][-1] == m.reboot_api for r in log if r[1] != REFUSED)
    if REFUSED in msgs:
        assert log[-1][2][1] is outcomes[len(sent) - 1].status_code
        assert log[-1][2][2] == "http://h:1" + sent[-1][1]


def test_reboot_looks_requests_up_for_each_request(monkeypatch, log):
    # The module's `requests` is replaced while the old route's POST is
    # under way: /v2 is asked through the new one.
    old_calls, new_calls = [], []
    new = scripted_requests(new_calls, [Reply(200)])

    def swap():
        monkeypatch.setattr(warden, "requests", new)
        return Reply(405)

    old = scripted_requests(old_calls, [Reply(404), swap])
    monkeypatch.setattr(warden, "requests", old)
    m = ComfyUIManager(timeout=3)
    assert m.trigger_reboot() is None
    assert [c[0] for c in old_calls] == ["get", "post"]
    assert new_calls == [("post", (m.base_url + V2,), {"timeout": 3})]
    assert [r[1] for r in log] == [SENT]


def test_reboot_without_post_in_requests_is_another_exception(monkeypatch, log):
    fake = fake_requests(None)
    fake.get = lambda url, timeout: Reply(404)
    monkeypatch.setattr(warden, "requests", fake)
    assert ComfyUIManager().trigger_reboot() is None
    assert [r[1] for r in log] == [FAILED]
    assert "post" in log[0][2][1]


def test_except_clause_refuses_a_non_exception_class(monkeypatch):
    fake = fake_requests(ValueError("x"))
    fake.exceptions.ConnectionError = "not a class"
    monkeypatch.setattr(warden, "requests", fake)
    with pytest.raises(TypeError, match="catching classes that do not inherit from BaseException"):
        ComfyUIManager().trigger_reboot()


@pytest.mark.parametrize("exc", [KeyboardInterrupt, SystemExit, GeneratorExit])
@pytest.mark.parametrize("method", ["trigger_reboot", "wait_service_ready"])
def test_non_exception_errors_pass_through(monkeypatch, exc, method):
    monkeypatch.setattr(warden, "requests", fake_requests(exc()))
    monkeypatch.setattr(warden, "time", Clock())
    with pytest.raises(exc):
        getattr(ComfyUIManager(max_wait_seconds=1, poll_interval=1), method)()


# -- wait_service_ready -----------------------------------------------------------


def test_wait_ready_at_once(serve, log, monkeypatch):
    s = serve(stats=[200])
    pauses = counting_sleep(monkeypatch)
    m = ComfyUIManager(s.url)
    assert m.wait_service_ready() is True
    assert s.hits == [STATS] and pauses == []
    assert log == [
        ("DEBUG", "%s 开始轮询 %s，最长等待 %ss", (m.flag, m.stats_api, 60)),
        ("DEBUG", "%s 服务已恢复正常，状态码200", (m.flag,)),
    ]
    assert log[0][1] % log[0][2] == f"{m.flag} 开始轮询 {m.stats_api}，最长等待 60s"


def test_wait_two_bad_statuses_then_ready(serve, log, monkeypatch):
    s = serve(stats=[503, 503, 200])
    pauses = counting_sleep(monkeypatch)
    m = ComfyUIManager(s.url, poll_interval=0.25)
    assert m.wait_service_ready() is True
    assert pauses == [0.25, 0.25]
    assert s.hits == [STATS] * 3
    assert log[1:] == [
        ("DEBUG", "%s 接口返回异常状态码 %s，继续等待...", (m.flag, 503)),
        ("DEBUG", "%s 接口返回异常状态码 %s，继续等待...", (m.flag, 503)),
        ("DEBUG", "%s 服务已恢复正常，状态码200", (m.flag,)),
    ]


@pytest.mark.parametrize("max_wait", [0, -5])
def test_wait_without_time_sends_nothing(serve, log, max_wait):
    s = serve(stats=[200])
    m = ComfyUIManager(s.url, max_wait_seconds=max_wait)
    assert m.wait_service_ready() is False
    assert s.hits == []
    assert log == [
        ("DEBUG", "%s 开始轮询 %s，最长等待 %ss", (m.flag, m.stats_api, max_wait)),
        ("ERROR", "%s 超时 %ss，服务未恢复", (m.flag, max_wait)),
    ]


def test_deadline_tested_only_before_a_probe(serve, log, monkeypatch):
    # Probes at 0, 0.4 and 0.8; the pause after the last one is still taken.
    s = serve(stats=[503])
    clock = Clock()
    monkeypatch.setattr(warden, "time", clock)
    m = ComfyUIManager(s.url, max_wait_seconds=1, poll_interval=0.4)
    assert m.wait_service_ready() is False
    assert s.hits == [STATS] * 3
    assert clock.pauses == [0.4] * 3
    assert log[-1] == ("ERROR", "%s 超时 %ss，服务未恢复", (m.flag, 1))


def test_wait_times_out_in_real_time(serve, log):
    s = serve(stats=[503])
    m = ComfyUIManager(s.url, max_wait_seconds=1, poll_interval=0.05)
    # The deadline is kept by the wall clock, so it is measured by the same
    # clock: the monotonic one may run a little apart from it (0.999 s seen).
    began = time.time()
    assert m.wait_service_ready() is False
    elapsed = time.time() - began
    assert 1.0 <= elapsed < 3.0
    assert len(s.hits) >= 2
    assert log[-1][0] == "ERROR"


def test_refused_probe_prints_instead_of_logging(refused_url, log, capsys, monkeypatch):
    monkeypatch.setattr(warden, "time", Clock())
    m = ComfyUIManager(refused_url, max_wait_seconds=1, poll_interval=0.5)
    assert m.wait_service_ready() is False
    assert capsys.readouterr().out == f"{m.flag} 服务未启动/连接拒绝，等待中...\n" * 2
    assert [r[0] for r in log] == ["DEBUG", "ERROR"]


def test_other_probe_failure_prints_its_text(log, capsys, monkeypatch):
    monkeypatch.setattr(warden, "time", Clock())
    m = ComfyUIManager("ftp://127.0.0.1:1", max_wait_seconds=1, poll_interval=1)
    assert m.wait_service_ready() is False
    text = "No connection adapters were found for 'ftp://127.0.0.1:1/api/system_stats'"
    assert capsys.readouterr().out == f"{m.flag} 请求异常: {text}\n"


def test_print_is_looked_up_in_the_module_first(refused_url, monkeypatch, capsys):
    lines = []
    monkeypatch.setattr(warden, "print", lines.append, raising=False)
    monkeypatch.setattr(warden, "time", Clock())
    m = ComfyUIManager(refused_url, max_wait_seconds=1, poll_interval=1)
    m.wait_service_ready()
    assert lines == [f"{m.flag} 服务未启动/连接拒绝，等待中..."]
    assert capsys.readouterr().out == ""


def test_negative_pause_raises_after_one_probe(serve):
    s = serve(stats=[503])
    m = ComfyUIManager(s.url, poll_interval=-1)
    with pytest.raises(ValueError):
        m.wait_service_ready()
    assert s.hits == [STATS]


def test_zero_pause_probes_again_at_once(serve):
    s = serve(stats=[503, 503, 200])
    assert ComfyUIManager(s.url, poll_interval=0).wait_service_ready() is True
    assert s.hits == [STATS] * 3


def test_logger_failing_inside_the_probe_region_is_caught(serve, capsys, monkeypatch):
    # The "not ready" message belongs to the guarded region; the failure is
    # printed and the wait goes on.
    s = serve(stats=[503, 200])
    monkeypatch.setattr(warden, "time", Clock())
    lg = FlakyLogger(2)
    m = ComfyUIManager(s.url, logger=lg)
    assert m.wait_service_ready() is True
    assert capsys.readouterr().out == f"{m.flag} 请求异常: logger broke on call 2\n"


def test_attributes_are_read_again_each_round(serve, refused_url, monkeypatch):
    good = serve(stats=[200])
    m = ComfyUIManager(refused_url, poll_interval=0.5)

    def switch():
        m.stats_api = good.url + STATS

    monkeypatch.setattr(warden, "time", Clock(on_sleep=switch))
    assert m.wait_service_ready() is True
    assert good.hits == [STATS]


# -- run_reboot_and_wait ----------------------------------------------------------


@pytest.mark.parametrize("routes, hits, refused", [
    ({"reboot": [200]}, [REBOOT], None),
    # A refused restart still ends with the server up, as the caller may
    # want; the warning is what shows the refusal.
    ({"reboot": [403]}, [REBOOT], (403, REBOOT)),
    ({"reboot": [404], "post": [403]}, [REBOOT, POST_REBOOT], (403, REBOOT)),
    ({"v2post": [403]}, ALL_FOUR[:3], (403, V2)),
    # No manager at all.
    ({}, ALL_FOUR, (404, V2)),
])
def test_run_against_server_that_stays_up(serve, log, routes, hits, refused):
    s = serve(stats=[200], **routes)
    m = ComfyUIManager(s.url)
    assert m.run_reboot_and_wait() is True
    assert s.hits == hits + [STATS]
    assert [r[0] for r in log].count("WARNING") == bool(refused)
    if refused:
        assert log[1] == ("WARNING", REFUSED, (m.flag, refused[0], s.url + refused[1]))
    assert log[-1] == ("DEBUG", "%s 重启完成，服务正常可用", (m.flag,))


@pytest.mark.parametrize("routes, hits", [
    ({"reboot": ["restart"]}, [REBOOT]),
    ({"reboot": [405], "post": ["restart"]}, [REBOOT, POST_REBOOT]),
    # 4.2 and later, and 4.0 and 4.1; the old route answers as ComfyUI
    # does for any unknown path.
    ({"v2post": ["restart"]}, ALL_FOUR[:3]),
    ({"v2": ["restart"]}, ALL_FOUR),
])
def test_run_against_server_that_really_restarts(serve, log, capsys, routes, hits):
    s = serve(stats=[200], down_for=0.4, **routes)
    port = s.port
    m = ComfyUIManager(s.url, timeout=2, max_wait_seconds=5, poll_interval=0.05)
    began = time.monotonic()
    assert m.run_reboot_and_wait() is True
    assert time.monotonic() - began < 3.0
    assert s.port == port and s.hits == hits + [STATS]
    refused = capsys.readouterr().out.splitlines()
    assert refused and set(refused) == {f"{m.flag} 服务未启动/连接拒绝，等待中..."}
    msgs = [r[1] for r in log]
    assert msgs[0] == DROPPED and REFUSED not in msgs
    assert msgs[-2:] == ["%s 服务已恢复正常，状态码200", "%s 重启完成，服务正常可用"]


def test_run_after_failed_reboot_still_waits(refused_url, log, monkeypatch):
    monkeypatch.setattr(warden, "time", Clock())
    m = ComfyUIManager(refused_url, max_wait_seconds=1, poll_interval=1)
    assert m.run_reboot_and_wait() is False
    assert [r[1] for r in log] == [
        "%s 连接异常：%s url=%s", "%s 开始轮询 %s，最长等待 %ss", "%s 超时 %ss，服务未恢复", "%s 重启后超时未恢复"]
    assert log[-1] == ("ERROR", "%s 重启后超时未恢复", (m.flag,))


OBJ = object()


@pytest.mark.parametrize("result, level, msg", [
    (OBJ, "DEBUG", "%s 重启完成，服务正常可用"),
    ([1], "DEBUG", "%s 重启完成，服务正常可用"),
    ([], "ERROR", "%s 重启后超时未恢复"),
    (0, "ERROR", "%s 重启后超时未恢复"),
])
@pytest.mark.parametrize("where", ["subclass", "instance"])
def test_run_uses_overrides_and_returns_their_result(log, result, level, msg, where):
    order = []
    if where == "subclass":
        class Manager(ComfyUIManager):
            def trigger_reboot(self):
                order.append("reboot")
                return "ignored"

            def wait_service_ready(self):
                order.append("wait")
                return result

        m = Manager()
    else:
        m = ComfyUIManager()
        m.trigger_reboot = lambda: order.append("reboot")
        m.wait_service_ready = lambda: order.append("wait") or result
    assert m.run_reboot_and_wait() is result
    assert order == ["reboot", "wait"]
    assert log == [(level, msg, (m.flag,))]
