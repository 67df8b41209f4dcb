"""What a call of the invoker may end in, whatever the service, the transport or a closing invoker does: its
answer, TimeoutError, InvokerRuntimeError or the caller's own cancellation. And what it leaves behind: no socket
past its failure or the invoker's closing, nothing of an event loop past the loop."""

import asyncio
import gc
import logging
import os
import re
import shutil
import socket
import ssl
import subprocess
import warnings
import weakref

import pytest

from bad_service import (BadService, RecordingProxy, RefusingTLS, Stuck, cancel_and_close, chat_answer,
                         services)  # noqa: F401 (a fixture)
from effort import scaled
from vadrel_core.event import EventEmitter
from vadrel_core.event.handler.event_handler import BaseEventHandler
from vadrel_inference.exceptions import InvokerRuntimeError
from vadrel_inference.lm_invoker import build_lm_invoker
from vadrel_inference.schema import Message, MessageRole

BUSY_WITH_BAD_BYTES = b"HTTP/1.1 429 Too Many Requests\r\nRetry-After: \xff\xfe3\r\nContent-Length: 0\r\n\r\n"


def invoker_at(base_url, **config):
    return build_lm_invoker(model_id="local/m", credentials="k", config={"base_url": base_url, **config})


def user(text="hi"):
    return [Message(role=MessageRole.USER, contents=[text])]


def retry_waits(caplog):
    return [float(m[1]) for r in caplog.records if (m := re.search(r" in (\d+\.\d\d) seconds", r.getMessage()))]


def fails_untried(caplog, base_url, match):
    with caplog.at_level(logging.INFO, logger="vadrel_inference"):
        with pytest.raises(InvokerRuntimeError, match=match):
            asyncio.run(invoker_at(base_url, max_retries=3).invoke(messages=user()))
    assert retry_waits(caplog) == []


async def until(condition, tries=1000):
    for _ in range(tries):
        if condition():
            return
        await asyncio.sleep(0.01)


class TestWhatACallEndsIn:
    def test_a_retry_after_of_bytes_that_are_not_utf8(self, services, caplog):
        service = services(BadService(BUSY_WITH_BAD_BYTES, otherwise=chat_answer("fine")))
        with caplog.at_level(logging.INFO, logger="vadrel_inference"):
            assert asyncio.run(invoker_at(service.base_url).invoke(messages=user())).text == "fine"
        # Not a wait it can read: the back-off's.
        [wait] = retry_waits(caplog)
        assert 0.375 <= wait <= 0.5
        service = services(BadService(otherwise=BUSY_WITH_BAD_BYTES))
        with pytest.raises(InvokerRuntimeError, match="HTTP 429"):
            asyncio.run(invoker_at(service.base_url, max_retries=1).invoke(messages=user()))

    @pytest.mark.parametrize("stage", ["answering", "connecting"])
    def test_calls_under_way_when_the_invoker_is_closed(self, services, stage):
        """Calls awaiting their answer, or a TLS handshake the listener never answers: they end with the closing,
        and so do the sockets of those still connecting."""
        answering = stage == "answering"
        service = services(BadService() if answering else Stuck())  # never answers
        invoker = invoker_at(service.base_url if answering else f"https://127.0.0.1:{service.port}/v1", timeout=30)

        async def scenario():
            start = open_files()
            calls = [asyncio.create_task(invoker.invoke(messages=user())) for _ in range(3)]
            await until(lambda: (len(service.requests) if answering else service.open) >= 3)
            await asyncio.wait_for(invoker.aclose(), 1.5)  # as soon as they end, not after its 2 s bound
            left = open_files() - start - service.open
            return await asyncio.gather(*calls, return_exceptions=True), left

        outcomes, left = asyncio.run(scenario())
        assert [type(o) for o in outcomes] == [InvokerRuntimeError] * 3
        assert all("the invoker was closed during the call" in str(o) for o in outcomes)
        assert len(service.requests) == (3 if answering else 0)  # none tried again
        assert answering or left == 0

    @pytest.mark.parametrize("first", ["cancel", "aclose"])
    def test_a_call_its_caller_cancelled_stays_cancelled_whatever_closes_it_too(self, services, first):
        service = services(BadService())  # never answers
        invoker = invoker_at(service.base_url, timeout=30)
        [outcome] = asyncio.run(cancel_and_close(invoker.invoke(messages=user()), service, invoker, first))
        assert type(outcome) is asyncio.CancelledError

    @pytest.mark.parametrize("handler", ["closes the invoker", "ignores the closing"])
    def test_closing_from_or_despite_an_event_handler(self, services, handler):
        event = b'data: {"choices":[{"delta":{"content":"a"}}]}\n\n'
        service = services(BadService(b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n%x\r\n%s\r\n"
                                      % (len(event), event)))  # and no more
        invoker = invoker_at(service.base_url, timeout=60)
        seen = []

        class Handler(BaseEventHandler):
            async def emit(self, event):
                seen.append(event)
                if handler == "closes the invoker":  # the call it runs in goes on, without its connection
                    await invoker.aclose()
                    return seen.append("closed")
                try:
                    await asyncio.sleep(60)
                except asyncio.CancelledError:
                    await asyncio.sleep(60)

            async def close(self):
                pass

        async def scenario():
            start = open_files()
            emitter = EventEmitter(handlers=[Handler("h")])
            call = asyncio.create_task(invoker.invoke(messages=user(), event_emitter=emitter))
            if handler == "ignores the closing":
                await until(lambda: seen)
                await asyncio.wait_for(invoker.aclose(), 10)  # returns, its call still running
                await until(lambda: open_files() == start)  # the service has seen the connection go too
                seen.append(open_files() - start)
                call.cancel()
            return await asyncio.gather(call, return_exceptions=True)

        [outcome] = asyncio.run(scenario())
        expected = (InvokerRuntimeError, ["closed"]) if handler == "closes the invoker" else (asyncio.CancelledError, [0])
        assert (type(outcome), seen[1:]) == expected

    def test_every_call_ends_at_its_own_deadline(self, services):
        """Calls share one timer, due at the earliest deadline: a call that ends leaves it to those after it,
        and a call with a sooner deadline (a timeout made shorter) brings it forward."""
        service = services(BadService(chat_answer("fine"), chat_answer("fine")))  # then never answers
        invoker = invoker_at(service.base_url, timeout=0.3)

        async def scenario():
            for _ in range(2):  # the second, on an open connection, ends long before its deadline
                assert (await invoker.invoke(messages=user())).text == "fine"
            await asyncio.sleep(0.1)
            with pytest.raises(TimeoutError, match="within 0.3 s"):
                await asyncio.wait_for(invoker.invoke(messages=user()), 10)
            invoker.timeout = 30
            slow = asyncio.create_task(invoker.invoke(messages=user()))
            await until(lambda: len(service.requests) == 4)
            invoker.timeout = 0.2
            with pytest.raises(TimeoutError, match="within 0.2 s"):
                await asyncio.wait_for(invoker.invoke(messages=user()), 10)
            slow.cancel()

        asyncio.run(scenario())

    def test_a_call_with_no_running_loop(self):
        """As in a child process forked inside a coroutine, where the parent's loop is not running."""
        with pytest.raises(InvokerRuntimeError, match="no running event loop"):
            invoker_at("http://127.0.0.1:9/v1").invoke(messages=user()).send(None)

    def test_a_call_closed_by_its_owner_lets_go_of_it(self, services):
        service = services(BadService())  # never answers

        async def scenario():
            call = invoker_at(service.base_url).invoke(messages=user())
            call.send(None)
            call.close()  # GeneratorExit leaves unchanged

        asyncio.run(scenario())

    @pytest.mark.skipif(shutil.which("openssl") is None, reason="needs the openssl command to make a certificate")
    @pytest.mark.parametrize("refusal", ["certificate that does not verify", "client certificate required"])
    def test_tls_refused_is_not_retried(self, services, tmp_path, caplog, monkeypatch, refusal):
        cert, key = tmp_path / "cert.pem", tmp_path / "key.pem"
        subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                        "-nodes", "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1", "-days", "1",
                        "-keyout", str(key), "-out", str(cert)], check=True, capture_output=True)
        context = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
        context.load_cert_chain(cert, key)
        if refusal == "certificate that does not verify":
            service = services(BadService(otherwise=chat_answer("never"), ssl=context))
        else:
            monkeypatch.setenv("SSL_CERT_FILE", str(cert))  # the service's certificate verifies
            context.verify_mode = ssl.CERT_REQUIRED
            context.load_verify_locations(cert)
            service = services(RefusingTLS(context))
        fails_untried(caplog, service.base_url, "(?i)certificate")

    @pytest.mark.parametrize("answer, match", [
        (b"HTTP/1.1 200 OK\r\nContent-Encoding: br\r\nContent-Length: 2\r\n\r\n{}", "content-encoding"),
        (b"HTTP/1.1 2x0 OK\r\nContent-Length: 2\r\n\r\n{}", "Bad status line"),
        (b"HTTP/1.1 200 OK\r\nContent Length: 2\r\n\r\n{}", "Invalid header"),
    ], ids=["undecodable-encoding", "malformed-status", "malformed-header"])
    def test_an_answer_that_cannot_be_read_is_not_retried(self, services, caplog, answer, match):
        service = services(BadService(otherwise=answer))
        fails_untried(caplog, service.base_url, match)
        assert len(service.requests) == 1


class TestSettingsThatCannotWork:
    @pytest.mark.parametrize(
        "credentials, base_url, message",
        [
            ("sk-\udc80", "http://127.0.0.1:1/v1", "api_key must be text that UTF-8 can encode"),
            ("", "http://127.0.0.1:1/v1", "api_key must not be empty"),
            ("k", "http://user:s3cret@127.0.0.1:1/v1", "base_url must be an http or https URL without a user name"),
            *((k, "http://127.0.0.1:1/v1", "api_key must") for k in ["sk-\x85x", "sk-\u2028x", "sk-\u2029x", "   "]),
        ],
        ids=["lone-surrogate", "empty", "user-and-password", "next-line", "line-separator", "paragraph-separator",
             "white-space"],
    )
    def test_refused_when_built(self, credentials, base_url, message):
        with pytest.raises(ValueError, match=message) as info:
            build_lm_invoker(model_id="local/m", credentials=credentials, config={"base_url": base_url})
        assert "s3cret" not in str(info.value)

    @pytest.mark.parametrize("value, error", [(float("nan"), ValueError), (float("-inf"), ValueError),
                                              ({"deep": [float("inf")]}, ValueError), (object(), TypeError)],
                             ids=["nan", "infinite", "nested", "not-json"])
    def test_settings_that_can_never_be_encoded(self, chat_server, value, error):
        with pytest.raises(error, match="temperature must be a value that JSON can encode"):
            invoker_at(chat_server.base_url, temperature=value)
        # Given with a call, they fail it as every other failure does.
        with pytest.raises(InvokerRuntimeError, match="request to .* failed: (ValueError|TypeError)"):
            asyncio.run(invoker_at(chat_server.base_url).invoke(messages=user(), hyperparameters={"x": value}))


class TestRetryAfter:
    def test_what_is_neither_seconds_nor_a_date_takes_the_back_off(self, services, caplog):
        values = ["0x3", "3.5", "-1", "soon", "Mon, 01 Jan 99999999999999999999 00:00:00 GMT"]
        busy = [b"HTTP/1.1 503 Busy\r\nRetry-After: %s\r\nContent-Length: 0\r\n\r\n" % v.encode() for v in values]
        service = services(BadService(otherwise=chat_answer("fine")))
        invoker = invoker_at(service.base_url)

        async def calls():
            for reply in busy:
                service.reply(reply)
                assert (await invoker.invoke(messages=user())).text == "fine"

        with caplog.at_level(logging.INFO, logger="vadrel_inference"):
            asyncio.run(calls())
        waits = retry_waits(caplog)
        assert len(waits) == len(values) and all(0.375 <= wait <= 0.5 for wait in waits), dict(zip(values, waits))


def open_files():
    return len(os.listdir("/proc/self/fd"))


async def large_calls(service, invoker, count):
    """`count` large calls at once: their outcomes, the sockets left open during them and after the closing."""
    large, start = user("x" * 8_000_000), open_files()
    outcomes = await asyncio.gather(*(invoker.invoke(messages=large) for _ in range(count)), return_exceptions=True)
    during = open_files() - start - service.open
    await asyncio.wait_for(invoker.aclose(), 10)
    return outcomes, during, open_files() - start - service.open


class TestSockets:
    def test_a_service_that_never_reads(self, services):
        """Each request is larger than the socket buffers: what the failed calls could not send must not keep
        their sockets open."""
        service = services(Stuck())
        invoker = invoker_at(service.base_url, max_connections=1, timeout=0.3)
        outcomes, during, after = asyncio.run(large_calls(service, invoker, 4))
        assert [type(o) for o in outcomes] == [TimeoutError] * 4
        assert during <= 1 and after == 0

    @pytest.mark.parametrize("status", [b"401 Unauthorized", b"413 Content Too Large", b"200 OK"])
    def test_a_service_that_answers_early_and_stops_reading(self, services, status):
        """What the service did not read is still queued: the exchange is not complete, its connection goes."""
        service = services(Stuck(early=chat_answer("early").replace(b"200 OK", status, 1)))
        invoker = invoker_at(service.base_url, max_connections=2, max_retries=0)
        outcomes, during, after = asyncio.run(large_calls(service, invoker, 6))
        assert len(service.requests) == 6
        assert all(o.text == "early" if status == b"200 OK" else isinstance(o, InvokerRuntimeError) for o in outcomes)
        assert during <= 2 and after == 0

    def test_a_flood_of_informational_answers_is_taken_in_a_little_at_a_time(self, services, monkeypatch):
        """aiohttp parses all that one read of a socket returns before the loop turns again: up to 256 KiB, some
        9,400 of these answers, unless the socket's receive buffer holds less."""
        service, reads = services(BadService(b"HTTP/1.1 102 Processing\r\n\r\n" * 40_000 + chat_answer("fine"))), []

        class Recording(socket.socket):
            def recv(self, *args):
                data = super().recv(*args)
                if self.getpeername()[1] == service.port:
                    reads.append(len(data))
                return data

        monkeypatch.setattr(socket, "socket", Recording)
        assert asyncio.run(invoker_at(service.base_url).invoke(messages=user())).text == "fine"
        assert reads and max(reads) <= 64 * 1024

    @pytest.mark.parametrize("closing", ["asyncio.run", "close", "dropped"])
    def test_loops_leave_nothing_behind(self, chat_server, caplog, closing):
        invoker = invoker_at(chat_server.base_url)
        loops = []
        with caplog.at_level(logging.WARNING), warnings.catch_warnings():
            # A closed loop can no longer close its sockets: asyncio's transports close them when they are
            # collected, with a ResourceWarning each (shown under -X dev) whose record would keep the loop.
            warnings.simplefilter("ignore", ResourceWarning)
            for _ in range(scaled(200, minimum=20)):
                loop = asyncio.new_event_loop()
                loops.append(weakref.ref(loop))
                if closing == "asyncio.run":
                    with asyncio.Runner(loop_factory=lambda: loop) as runner:
                        assert runner.run(invoker.invoke(messages=user())).text == "ok"
                else:  # no orderly shutdown: the invoker's client is still open when the loop goes
                    assert loop.run_until_complete(invoker.invoke(messages=user())).text == "ok"
                    if closing == "close":
                        loop.close()
                del loop
            gc.collect()
        unclosed = [r.getMessage() for r in caplog.records if "Unclosed" in r.getMessage()]
        assert (unclosed == []) == (closing == "asyncio.run")
        assert sum(ref() is not None for ref in loops) == 0
        assert invoker._clients == {}


class TestProxies:
    def test_the_proxies_of_the_environment(self, services, chat_server, monkeypatch, tmp_path):
        proxy = services(RecordingProxy("through the proxy"))
        monkeypatch.setenv("HTTP_PROXY", proxy.url)
        (tmp_path / "netrc").write_text("machine 127.0.0.1 login someone password s3cret\n")
        monkeypatch.setenv("NETRC", str(tmp_path / "netrc"))  # never read
        # Nothing listens there: only the proxy can answer.
        output = asyncio.run(invoker_at("http://127.0.0.1:9/v1").invoke(messages=user()))
        assert output.text == "through the proxy"
        assert proxy.targets == ["http://127.0.0.1:9/v1/chat/completions"]
        monkeypatch.setenv("HTTP_PROXY", proxy.url.replace("//", "//someone:s3cret@"))  # the proxy's login
        asyncio.run(invoker_at("http://127.0.0.1:9/v1").invoke(messages=user()))
        [without, given] = [b"\r\nProxy-Authorization: Basic c29tZW9uZTpzM2NyZXQ=\r\n" in r for r in proxy.requests]
        assert (without, given) == (False, True)
        # A host that NO_PROXY names is reached directly.
        monkeypatch.setenv("NO_PROXY", "127.0.0.1")
        assert asyncio.run(invoker_at(chat_server.base_url).invoke(messages=user())).text == "ok"
        assert len(proxy.targets) == 2
