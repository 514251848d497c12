#!/usr/bin/env python3
"""Sends the three hostile bodies to every write route of the route table,
ROUNDS times, and prints the service's resident memory after each round.

usage: send_bodies.py ROUTES_CPP PORT TOKEN PID ROUNDS
Prints one line a round: "round N rss_kb K statuses {code: count}".
"""
import collections
import http.client
import re
import sys


def write_routes(path):
    rows = re.findall(r'\{"(POST|PUT|PATCH|DELETE)", "([^"]+)"', open(path).read())
    # Captured segments get a plain name; a rest capture one segment.
    return [(m, re.sub(r"\{\*?[^}]+\}", "bench", p)) for m, p in rows]


def hostile_bodies():
    keys = ",".join('"k%06d":0' % i for i in range(100_000))
    return {
        "object of 100,000 keys": ("{" + keys + "}").encode(),
        "5 MB string": ('"' + "a" * 5_000_000 + '"').encode(),
        "10,000-deep array": ("[" * 10_000 + "]" * 10_000).encode(),
    }


def rss_kb(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def send(port, token, method, path, body):
    # A fresh connection each time: a refusal may close the connection
    # before the whole body was read.
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=120)
    try:
        conn.request(method, path, body=body, headers={
            "Authorization": "Bearer " + token,
            "Content-Type": "application/json",
        })
        resp = conn.getresponse()
        resp.read()
        return resp.status
    except (ConnectionError, http.client.HTTPException, OSError) as e:
        return type(e).__name__
    finally:
        conn.close()


def main():
    routes_cpp, port, token, pid, rounds = sys.argv[1], int(sys.argv[2]), sys.argv[3], int(sys.argv[4]), int(sys.argv[5])
    routes = write_routes(routes_cpp)
    bodies = hostile_bodies()
    print(f"routes {len(routes)} bodies {', '.join(f'{k} ({len(v)} bytes)' for k, v in bodies.items())}", flush=True)
    for r in range(1, rounds + 1):
        statuses = collections.Counter()
        for method, path in routes:
            for body in bodies.values():
                statuses[send(port, token, method, path, body)] += 1
        print(f"round {r} rss_kb {rss_kb(pid)} statuses {dict(sorted(statuses.items(), key=str))}", flush=True)


if __name__ == "__main__":
    main()
