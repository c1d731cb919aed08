#!/usr/bin/env python3
"""One SetAppFloat call with grpcio, as shellctl makes it: the peer of the
shellctl benchmark. Usage: float_client.py HOST:PORT (kiv_shell_pb2 on PYTHONPATH)."""
import sys

import grpc

import kiv_shell_pb2

channel = grpc.insecure_channel(sys.argv[1])
call = channel.unary_unary("/kiv_shell_ipc.KivShellManagerService/SetAppFloat",
                           request_serializer=kiv_shell_pb2.FloatRequest.SerializeToString,
                           response_deserializer=kiv_shell_pb2.FloatResponse.FromString)
try:
    call(kiv_shell_pb2.FloatRequest(app_id="lensframe", x_pos=30, y_pos=400), timeout=10)
except grpc.RpcError as error:
    print(f"SetAppFloat failed: {error.code().name}: {error.details()}", file=sys.stderr)
    sys.exit(1)
