"""The subscriptions' rules (zephgate.subscriptions), driven directly by the
session's doings and the front's answers, with no front: which request an
answer of a code belongs to (late answers, claims, places passed), which
codes are tracked and which a failed subscription or an unsubscription lets
go, what a drop makes doubtful and what a login after it sends."""
import gc

import pytest

from zephgate.subscriptions import Send, SubscriptionKind, Subscriptions

QUOTES = SubscriptionKind("market_data", "SubscribeMarketData", "UnSubscribeMarketData", "OnRspSubMarketData",
                          "OnRspUnSubMarketData", "OnRtnMarketData", False, "SecurityID", "", "")
STATUS = SubscriptionKind("market_status", "SubscribeMarketStatus", "UnSubscribeMarketStatus",
                          "OnRspSubMarketStatus", "OnRspUnSubMarketStatus", "OnRtnMarketStatus", True, "MarketID",
                          "", "")
OK, REFUSED = (None, 0, ""), (None, 11, "refused")


class Holder:
    """A subscription as the rules see it."""

    def __init__(self, codes, exchange="1", kind=QUOTES):
        self.kind, self.exchange, self.codes, self.name = kind, exchange, list(codes), "?"


@pytest.fixture
def rules():
    return Subscriptions({kind.name: kind for kind in (QUOTES, STATUS)})


def subscribe(rules, codes, exchange="1", answer=OK, kind=QUOTES):
    """A subscription opened, sent and answered (None: left unanswered)."""
    holder = Holder(codes, exchange, kind)
    rules.opened(holder)
    request = rules.placed(kind, list(codes), exchange, True, subscription=holder)
    rules.sent(request)
    if answer is not None:
        for code in codes:
            rules.answer(kind.answered, code, answer)
    return holder, request


def unsubscribe(rules, codes, exchange="1", waited=True):
    request = rules.placed(QUOTES, list(codes), exchange, False, waited)
    rules.sent(request)
    return request


def test_an_answer_is_the_oldest_request_s_and_a_late_one_is_dropped_at_its_place(rules):
    # A subscription that timed out, then another of the same code: the
    # front answers in order, so the first answer is the late one of the
    # first, the next the second's.
    _, first = subscribe(rules, ["600000"], answer=None)
    rules.given_up(first)
    holder, second = subscribe(rules, ["600000"], answer=None)
    late = rules.answer(QUOTES.answered, "600000", OK)
    assert (late.request, late.late, late.complete) == (first, True, False)
    assert rules.subscribed() == {}
    answered = rules.answer(QUOTES.answered, "600000", OK)
    assert (answered.request, answered.complete) == (second, True)
    assert rules.subscribed() == {("market_data", "1"): ["600000"]} and rules.waiting() == 0
    assert rules.answer(QUOTES.answered, "600000", OK).request is None   # nobody waits for another


@pytest.mark.parametrize("then, claimed", [
    ("nothing more", True),            # the front answered neither older request: the answer is the waiter's
    ("its own answer", False),         # the front was only late: its own answer comes
])
def test_an_answer_that_went_to_a_late_place_is_claimed_by_the_waiter_behind_it(rules, then, claimed):
    # A subscription given up and the unsubscription after it, both left
    # unanswered; a new subscription waits. The next answer of the code goes
    # to the old subscription's place; the new one claims it, and takes it
    # at its time-out unless its own answer came meanwhile.
    _, old = subscribe(rules, ["600000"], answer=None)
    rules.given_up(old)
    unsubscription = unsubscribe(rules, ["600000"], waited=False)
    _, new = subscribe(rules, ["600000"], answer=None)
    assert rules.answer(QUOTES.answered, "600000", OK).request is old
    if then == "its own answer":
        assert rules.answer(QUOTES.answered, "600000", OK).request is new
    taken = rules.claim(new)
    if claimed:
        assert taken.complete and new.done and taken.passed == (unsubscription,)
    else:
        assert taken is None
    assert rules.subscribed() == {("market_data", "1"): ["600000"]}


def test_requests_nobody_waits_for_give_their_places_up_to_a_later_answer(rules):
    # An unsubscription sent after a time-out, left unanswered, then a
    # waited unsubscription and a subscription of its codes: the front
    # answers in order, so the subscription's answers end the forgotten
    # request's places (it ends unanswered with its last), while the
    # waited one keeps its place and its answer.
    forgotten = unsubscribe(rules, ["600000", "600001"], waited=False)
    waited = unsubscribe(rules, ["600000"])
    _, request = subscribe(rules, ["600000", "600001"], answer=None)
    first = rules.answer(QUOTES.answered, "600000", OK)
    assert (first.request, first.passed, forgotten.left) == (request, (), 1)
    last = rules.answer(QUOTES.answered, "600001", OK)
    assert last.complete and last.passed == (forgotten,) and forgotten.done
    assert rules.waiting() == 1 and rules.answer(QUOTES.unanswered, "600000", OK).request is waited


def test_requests_waiting_before_an_answered_one_keep_their_order(rules):
    # Two waited unsubscriptions of a code, then its subscription: the
    # subscription's answer, through its own callback, comes first; the
    # unsubscriptions' answers then come in the order they were sent.
    first, second = unsubscribe(rules, ["600000"]), unsubscribe(rules, ["600000", "600001"])
    _, request = subscribe(rules, ["600000"], answer=None)
    assert rules.answer(QUOTES.answered, "600000", OK).request is request
    assert [rules.answer(QUOTES.unanswered, "600000", OK).request for _ in range(2)] == [first, second]


def test_a_subscription_refused_in_part_tracks_what_it_accepted_and_lets_go_the_rest(rules):
    held, _ = subscribe(rules, ["600001"])
    holder, request = subscribe(rules, ["600000", "600001", "600002"], answer=None)
    rules.let_go(held)             # 600001 stays: the subscription in flight holds it
    for code, answer in [("600000", OK), ("600001", REFUSED), ("600002", REFUSED)]:
        rules.answer(QUOTES.answered, code, answer)
    assert list(request.refused) == ["600001", "600002"]
    failed = rules.failed(holder, request.refused, False)
    # It goes on with 600000; 600001 was tracked for the other and is let go.
    assert failed == (True, ["600001"]) and holder.codes == ["600000"]
    assert rules.subscribed() == {("market_data", "1"): ["600000"]}


@pytest.mark.parametrize("unanswered, leaving", [
    (True, ["600000", "600001"]),      # timed out: the front may hold every code
    (False, ["600001"]),               # lost with the connection: only what was tracked
])
def test_a_failed_subscription_lets_go_the_codes_no_other_holds(rules, unanswered, leaving):
    other, _ = subscribe(rules, ["600001", "600002"])
    holder, request = subscribe(rules, ["600000", "600001", "600002"], answer=None)
    kept, _ = subscribe(rules, ["600002"])
    rules.let_go(other)            # 600001 and 600002 stay: others hold them
    rules.given_up(request)
    assert rules.failed(holder, None, unanswered) == (False, leaving)
    assert rules.subscribed() == {("market_data", "1"): ["600002"]}
    assert rules.let_go(holder) is None and rules.let_go(kept) == ["600002"] and rules.subscribed() == {}


def test_codes_released_leave_every_subscription_of_their_exchange(rules):
    both, _ = subscribe(rules, ["600000", "600001"])
    alone, _ = subscribe(rules, ["600000"])
    elsewhere, _ = subscribe(rules, ["600000"], exchange="2")
    assert rules.release(QUOTES, "1", ["600000"]) == [alone]
    assert (both.codes, alone.codes, elsewhere.codes) == (["600001"], [], ["600000"])
    assert rules.subscribed() == {("market_data", "1"): ["600001"], ("market_data", "2"): ["600000"]}
    assert [holder.codes for holder in rules.routes["OnRtnMarketData"]["600000"]] == [["600000"]]


def test_an_answer_that_names_no_code_is_the_oldest_waiting_request_s(rules):
    first = subscribe(rules, ["600000"], answer=None)[1]
    rules.given_up(first)
    holder, second = subscribe(rules, ["600001"], answer=None)
    assert rules.whole_answer(QUOTES.answered, True) is second
    assert rules.subscribed() == {("market_data", "1"): ["600001"]}
    assert rules.whole_answer(QUOTES.answered, True) is None


@pytest.mark.parametrize("case, unsubscribed", [
    # the program's subscription lost with the connection: its codes go
    ("lost", ["600000", "600001"]),
    # one of its codes tracked for another subscription: that one stays
    ("one held by another", ["600001"]),
    # one of its codes taken by a subscription opened after the drop
    ("one taken since", ["600000"]),
    # the session's own subscription again, lost; a code let go while away
    ("subscribed again, one let go", ["600001"]),
])
def test_after_a_drop_the_next_login_lets_go_the_doubtful_codes_nothing_holds(rules, case, unsubscribed):
    # The API may send a request left unanswered at a drop again on the next
    # connection, before the login: after it, the codes of such
    # subscriptions that nothing tracks or takes are unsubscribed first,
    # then every tracked code is subscribed again.
    codes = ["600000", "600001"]
    if case == "subscribed again, one let go":
        subscribe(rules, codes)
        rules.dropped()
        again = rules.logged_in_again()
        assert again == [Send(QUOTES, codes, "1", True)]
        rules.sent(rules.placed(QUOTES, codes, "1", True))   # and the connection drops before its answers
    else:
        if case == "one held by another":
            subscribe(rules, ["600000"])
        holder, request = subscribe(rules, codes, answer=None)
    rules.dropped()
    if case == "subscribed again, one let go":
        rules.release(QUOTES, "1", ["600001"])
    else:
        rules.failed(holder, None, False)
    if case == "one taken since":
        rules.opened(Holder(["600001"]))
    tracked = rules.subscribed().get(("market_data", "1"), [])
    assert rules.doubtful() == {("market_data", "1"): codes}
    assert rules.logged_in_again() == [Send(QUOTES, unsubscribed, "1", False)] + (
        [Send(QUOTES, tracked, "1", True)] if tracked else [])
    assert rules.doubtful() == {} and rules.waiting() == 0


def test_a_subscription_answered_on_the_connection_a_drop_ends_is_doubtful_too(rules):
    # The API reads what the lost connection delivered before it tells of
    # the drop; a subscription made meanwhile goes out only on the next
    # connection, before the login, and an answer of the old one may have
    # ended it. Let go before that login (its unsubscription refused while
    # away), its code is unsubscribed after it; a code still held is only
    # subscribed again, and one the next connection never saw sent is not.
    held, _ = subscribe(rules, ["600001"])
    gone, _ = subscribe(rules, ["600000"])
    rules.dropped()
    rules.release(QUOTES, "1", ["600000"])
    assert rules.logged_in_again() == [Send(QUOTES, ["600000"], "1", False), Send(QUOTES, ["600001"], "1", True)]
    rules.sent(rules.placed(QUOTES, ["600001"], "1", True))   # the subscription again, answered
    rules.answer(QUOTES.answered, "600001", OK)
    rules.dropped()
    assert rules.logged_in_again() == [Send(QUOTES, ["600001"], "1", True)]


def test_a_drop_makes_the_codes_in_flight_doubtful_and_an_unsent_unsubscription_keeps_them(rules):
    # A subscription of many codes (a place in each code's queue) and a
    # market kind's (one request per market after the login); what could
    # not be unsubscribed after the login stays doubtful for the next one.
    many = ["%06d" % code for code in range(600000, 600500)]
    lost = [subscribe(rules, many, answer=None)[0], subscribe(rules, ["1"], exchange="", kind=STATUS, answer=None)[0]]
    gone = rules.dropped()
    assert gone and rules.waiting() == 0
    for holder in lost:   # their calls fail with the drop
        assert rules.failed(holder, None, False) == (False, [])
    assert rules.doubtful() == {("market_data", "1"): many, ("market_status", ""): ["1"]}
    sends = rules.logged_in_again()
    assert sends == [Send(QUOTES, many, "1", False), Send(STATUS, ["1"], "", False)]
    rules.still_doubtful(sends[1])
    assert rules.doubtful() == {("market_status", ""): ["1"]}



def _fill_tracked(rules, exchange):
    subscribe(rules, ["600000"], exchange)


def _fill_doubtful(rules, exchange):
    rules.still_doubtful(Send(QUOTES, ["600000"], exchange, False))


def _fill_owed(rules, exchange):
    rules.owe(QUOTES, exchange, ["600000"])


@pytest.mark.parametrize("read, fill", [
    (Subscriptions.subscribed, _fill_tracked),
    (Subscriptions.doubtful, _fill_doubtful),
    (Subscriptions.owed, _fill_owed),
], ids=["subscribed", "doubtful", "owed"])
def test_a_read_on_a_program_thread_is_whole_when_the_owner_changes_the_table_in_its_middle(rules, read, fill):
    # A program thread's read, and collections in its middle whose
    # finalizers let the owner run (here: an owner's change, a table of a
    # new exchange, made from the collector's callback at each collection):
    # the read is of the table as it stood at one moment, never an error.
    # (A collection runs inside an allocation on 3.11; later interpreters run
    # it between two steps, where the read is whole either way.)
    for exchange in "1234":
        fill(rules, exchange)
    before = read(rules)
    changes = []

    def owner_changes(phase, info):
        if phase == "start" and len(changes) < 20:
            changes.append(fill(rules, "9%d" % len(changes)))
    threshold = gc.get_threshold()
    # (pairs held, so that each pair the read makes is a new allocation,
    # not one the interpreter kept for reuse: each may start a collection)
    pairs = [(number, number) for number in range(10000)]
    gc.callbacks.append(owner_changes)
    gc.set_threshold(1)
    try:
        seen = read(rules)
    finally:
        gc.set_threshold(*threshold)
        gc.callbacks.remove(owner_changes)
        del pairs
    after = read(rules)
    assert changes and len(after) == len(before) + len(changes)
    assert before.items() <= seen.items() <= after.items()


# ------------------------------------------------------------------ the session's owner, over every order

# A market session's subscriptions change only as its owner's work: the
# program's requests handed over, the front's answers, a drop and the login
# after it, a waiter's time-out or its exception. Fed here in every order of
# small scenarios (on one thread, as the owner runs them), against a front
# that keeps what it holds per connection; once everything is answered the
# front's codes, `md.subscribed` and the open subscriptions' codes agree, and
# every subscription that ended has its stream ended (its readers woken).

import itertools   # noqa: E402

from zephgate.calls import Call   # noqa: E402
from zephgate.market import Subscription, _Asked   # noqa: E402
from zephgate.quotes import Quotes   # noqa: E402
from zephgate.subscriptions import Request   # noqa: E402


class Front:
    """A front that answers the requests of its connection in order, every
    code of one at a time, holding the codes it accepted."""

    def __init__(self):
        self.held, self.inbox, self.up = set(), [], True
        self.refusals = 0    # requests the API refuses next, logged in (its flow control)

    def request(self, subscribing, codes, exchange):
        if not self.up:
            return -1
        if self.refusals:
            self.refusals -= 1
            return -2
        self.inbox.append((subscribing, [code.decode() for code in codes], exchange))
        return 0

    def SubscribeMarketData(self, codes, exchange):
        return self.request(True, codes, exchange)

    def UnSubscribeMarketData(self, codes, exchange):
        return self.request(False, codes, exchange)

    def answer(self, md):
        if not self.inbox:
            return
        subscribing, codes, exchange = self.inbox.pop(0)
        for code in codes:
            (self.held.add if subscribing else self.held.discard)((exchange, code))
            md._code_answer("OnRspSubMarketData" if subscribing else "OnRspUnSubMarketData", code, code, 0, "")


class Owner:
    """A session driven as its owner is, with the program's subscriptions."""

    def __init__(self):
        self.md = Quotes("tcp://127.0.0.1:1", user="u")
        self.front = self.md._api = Front()
        self.md.logged_in = self.md.connected = True
        self.made, self.asked = {}, {}

    def open(self, name, codes):
        md = self.md
        kind = md.kind("market_data")
        subscription = Subscription(md, kind, list(codes), "1", None, md._record_key(kind))
        request = Request(kind, list(codes), "1", True, subscription=subscription._route)
        request.call = Call("subscribe", 0, many=True)
        self.made[name], self.asked[name] = subscription, _Asked(request.call, request)
        md._open(subscription._route, request)   # (the owner keeps its route)

    def let_go(self, name):
        self.md._let_go(self.made[name]._route, _Asked(Call("unsubscribe", 0, many=True)))

    def release(self, code):
        self.md._released((self.md.kind("market_data"), "1", [code]), None)

    def expire(self, name):
        asked = self.asked[name]
        self.md._expired(asked, asked.answered, 0.1)

    def cut(self, name):
        self.md._abandoned(self.made[name]._route, self.asked[name], KeyboardInterrupt())

    def refuse(self):
        self.front.refusals += 1

    def drop(self):
        self.front.up, self.front.held, self.front.inbox = False, set(), []
        self.md._disconnected(0x1001)

    def api_up(self):
        # The API logged in again on the new connection; the session learns of it later.
        self.front.up = True

    def login(self):
        self.front.up = self.md.logged_in = True
        self.md._after_login(None, True)

    def settle(self):
        self.front.refusals = 0
        if not self.md.logged_in:
            self.login()
        while self.front.inbox:
            self.front.answer(self.md)
        self.md._send_owed()   # the owner's timer of the unsubscriptions the API refused
        while self.front.inbox:
            self.front.answer(self.md)

    def disagreement(self):
        front = self.front.held
        session = {(exchange, code) for (_, exchange), codes in self.md.subscribed.items() for code in codes}
        opened = {(subscription.exchange, code) for subscription in self.made.values() if not subscription.closed
                  for code in subscription.codes}
        if not front == session == opened:
            return "front %s, session %s, open subscriptions %s" % (sorted(front), sorted(session), sorted(opened))
        unended = [name for name, subscription in self.made.items()
                   if not subscription.codes and not subscription.closed]
        if unended:
            return "left without codes and not ended: %s" % unended
        undone = [name for name, asked in self.asked.items() if not asked.call.done]
        return "calls not ended: %s" % undone if undone else None


def causal(order):
    """Whether an order of events can happen: a subscription is let go,
    expired or cut after it opened; a login comes after a drop."""
    seen = set()
    for event in order:
        name = event[1] if len(event) > 1 else None
        if event[0] in ("let_go", "expire", "cut") and ("open", name) not in {e[:2] for e in seen}:
            return False
        if event[0] in ("login", "api_up") and ("drop",) not in seen:
            return False
        seen.add(event)
    return True


ANSWER = ("answer",)
SCENARIOS = {
    # two overlapping subscriptions, one let go, across a drop and a login
    "let go across a drop": [("open", "S1", ("A", "B")), ("open", "S2", ("B", "C")), ("let_go", "S1"),
                             ANSWER, ANSWER, ("drop",), ("login",)],
    # an unsubscription through the session and a time-out, across a drop
    "released and expired": [("open", "S1", ("A", "B")), ("open", "S2", ("A",)), ("release", "A"),
                             ("expire", "S2"), ANSWER, ANSWER, ("drop",)],
    # a waiter cut short (Ctrl-C) while another subscription of its code waits
    "cut short": [("open", "S1", ("A",)), ("open", "S2", ("A", "B")), ("cut", "S1"), ("let_go", "S2"),
                  ANSWER, ANSWER, ("drop",), ("login",)],
    # the API refuses a request (its flow control) among subscriptions let go
    # and codes unsubscribed through the session: what it refused to let go
    # is sent again later
    "refused": [("open", "S1", ("A", "B")), ("open", "S2", ("B",)), ("refuse",), ("let_go", "S1"),
                ("release", "B"), ANSWER, ANSWER],
    # a subscription sent as the API has logged in again, cut short before the
    # session has learnt of that login
    "cut while away": [("open", "S1", ("A",)), ("drop",), ("api_up",), ("open", "S2", ("A", "B")),
                       ("cut", "S2"), ("login",), ANSWER],
}


def orders(events):
    return sorted({order for order in itertools.permutations(events) if causal(order)})


def run(order):
    owner = Owner()
    for event in order:
        if event[0] == "answer":
            owner.front.answer(owner.md)
        elif event[0] == "open":
            owner.open(event[1], event[2])
        elif event[0] == "release":
            owner.release(event[1])
        elif event[0] in ("drop", "login", "api_up", "refuse"):
            getattr(owner, event[0])()
        else:
            getattr(owner, event[0])(event[1])
    owner.settle()
    return owner.disagreement()


@pytest.mark.parametrize("scenario", SCENARIOS)
def test_every_order_of_the_owner_s_events_leaves_the_front_and_the_session_agreeing(scenario):
    found = []
    for order in orders(SCENARIOS[scenario]):
        wrong = run(order)
        if wrong is not None:
            found.append("%s: %s" % (" > ".join("%s %s" % (event[0], event[1] if len(event) > 1 else "")
                                                for event in order), wrong))
    assert not found, "%d of the orders: %s" % (len(found), found[0])
