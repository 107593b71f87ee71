"""The subscriptions' rules (zephgate.subscriptions), driven directly by the
session's doings and the front's answers, with no front: which request an
answer of a code belongs to (late answers, claims, places passed), which
codes are tracked and which a failed subscription or an unsubscription lets
go, what a drop makes doubtful and what a login after it sends."""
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


def test_requests_that_wait_keep_their_order_when_an_answer_passes_them(rules):
    # Two waited unsubscriptions of a code, then a subscription of it whose
    # answer comes first: the unsubscriptions stay in their places, in the
    # order sent, and take the next answers of their kind in that order.
    first, second = unsubscribe(rules, ["600000"]), unsubscribe(rules, ["600000"])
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
