"""What http_bench.py and instr_bench.py ask of the machine before they
start servers: a private network, free ports, the tools they run."""
import shutil
import socket


def private_network():
    """Whether this process's network namespace has no interface but lo
    (/proc/net/dev lists the interfaces of the namespace)."""
    with open("/proc/net/dev") as f:
        names = [line.split(":", 1)[0].strip() for line in f.readlines()[2:]]
    return all(n == "lo" for n in names)


def port_in_use(port):
    """Whether something accepts connections on 127.0.0.1:port."""
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.settimeout(1)
    try:
        s.connect(("127.0.0.1", port))
        return True
    except OSError:
        return False
    finally:
        s.close()


def missing_tools(tools):
    return [t for t in tools if shutil.which(t) is None]


def usage(doc):
    """The usage text: the module's docstring."""
    return doc.strip("\n") + "\n"
