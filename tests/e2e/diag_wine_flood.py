import sys, time, socket
sys.argv = sys.argv[:1]
import harness, test_wine, test_unread_replies as t
path = None
gen_tools = test_wine.tools.__wrapped__() if hasattr(test_wine.tools, "__wrapped__") else None
