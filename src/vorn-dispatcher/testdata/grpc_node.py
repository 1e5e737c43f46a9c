# A node that shares no code with vorn: grpcio as Debian ships it, with message classes protoc
# generated from the schema at test time, calling a manager's dispatcher over mutual TLS.
#
#   grpc_node.py <classes dir> <root.pem> <cert.pem> <key.pem> <host:port> <own task> <other task>
import sys

import cbor2
import grpc

sys.path.insert(0, sys.argv[1])
from vorn_proto.proto import dispatcher_pb2 as pb  # noqa: E402

root, cert, key, target, mine, other = sys.argv[2:8]
service = "/vorn.internal.v1.Dispatcher/"


def read(path):
    with open(path, "rb") as f:
        return f.read()


def running():
    return cbor2.dumps({
        "timestamp": {"secs_since_epoch": 1765000000, "nanos_since_epoch": 0},
        "state": "running",
        "message": "started by python",
        "err": None,
        "container": None,
        "port_status": [],
        "applied_by": None,
        "applied_at": None,
    })


creds = grpc.ssl_channel_credentials(root_certificates=read(root), private_key=read(key),
                                     certificate_chain=read(cert))
options = [("grpc.ssl_target_name_override", "vorn-manager")]
with grpc.secure_channel(target, creds, options=options) as channel:
    session = channel.unary_stream(service + "Session",
                                   request_serializer=pb.SessionRequest.SerializeToString,
                                   response_deserializer=pb.SessionMessage.FromString)
    stream = session(pb.SessionRequest(), timeout=120)
    first = next(stream)
    print("session id of %d characters" % len(first.session_id))
    print("node %s" % ("payload present" if first.node.payload else "payload missing"))
    print("managers " + " ".join("weight=%d" % m.weight for m in first.managers))

    beat = channel.unary_unary(service + "Heartbeat",
                               request_serializer=pb.HeartbeatRequest.SerializeToString,
                               response_deserializer=pb.HeartbeatResponse.FromString)
    for n in range(1, 4):
        period = beat(pb.HeartbeatRequest(session_id=first.session_id), timeout=10).period
        seconds = period.seconds + period.nanos / 1e9
        verdict = "in [4.5, 5.5)" if 4.5 <= seconds < 5.5 else "out of range: %r" % seconds
        print("heartbeat %d period %s" % (n, verdict))
    try:
        beat(pb.HeartbeatRequest(session_id="w" * 25), timeout=10)
        print("a wrong session id was answered")
    except grpc.RpcError as e:
        details = e.details().replace(first.session_id, "<session>")
        print("wrong session id: %s %s" % (e.code().name, details))

    update = channel.unary_unary(service + "UpdateTaskStatus",
                                 request_serializer=pb.UpdateTaskStatusRequest.SerializeToString,
                                 response_deserializer=pb.UpdateTaskStatusResponse.FromString)
    request = pb.UpdateTaskStatusRequest(session_id=first.session_id)
    request.updates.add(task_id=mine, state=512, status=running())
    request.updates.add(task_id=other, state=512, status=running())
    answer = update(request, timeout=10)
    print("status update answered OK, refused: " + " ".join(r.task_id for r in answer.refused))

    assignments = channel.unary_stream(service + "Assignments",
                                       request_serializer=pb.AssignmentsRequest.SerializeToString,
                                       response_deserializer=pb.AssignmentsMessage.FromString)
    opened = assignments(pb.AssignmentsRequest(session_id=first.session_id), timeout=120)
    message = next(opened)
    tasks = [c.assignment.task.id for c in message.changes if c.assignment.HasField("task")]
    print("assignments open with type %d holding tasks %s" % (message.type, " ".join(tasks)))
    opened.cancel()
    stream.cancel()
