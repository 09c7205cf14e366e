#!/usr/bin/python3
"""Reference client of the head-tracking service.

Finds the service over mDNS on the loopback interface, asking again every
second until it answers (or takes the two endpoints given), says hello,
optionally sends log-level, back-end and profiling requests, then subscribes
and prints the frames it receives.
Run with Debian's /usr/bin/python3 (python3-zmq, python3-protobuf); the
generated service_pb2.py and mdns_query.py sit next to this file in build/bin.

    tht_client.py --frames 10
    tht_client.py --log-level 2 --backend 1 --profiling on --frames 30
"""

import argparse
import math
import os
import struct
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import zmq  # noqa: E402

import mdns_query  # noqa: E402
import service_pb2 as pb  # noqa: E402

CLIENT_HELLO, LOG_LEVEL, FACE_DETECTOR_BACKEND, PROFILING = 0, 1, 2, 3
DATA_TYPES = {0: "frame", 1: "error", 2: "faceDetectorBackend"}
HELD = 0xFFFFFFFF
STATUS_MEANINGS = {0: "done", 8: "invalid protocol", 9: "not supported", 10: "failed"}
BACKENDS = {1: "CPU", 2: "GPU"}
MORE_FOR_PROFILING = 300  # at most, past --frames: 10 s at 30 frames per second


def type_part(code):
    return struct.pack("<i", code)


class Client:
    def __init__(self, control, data, timeout_ms):
        self.context = zmq.Context()
        self.control_endpoint, self.data_endpoint = control, data
        self.timeout_ms = timeout_ms
        self.req = self._request_socket()

    def _request_socket(self):
        req = self.context.socket(zmq.REQ)
        req.setsockopt(zmq.LINGER, 0)
        req.setsockopt(zmq.RCVTIMEO, self.timeout_ms)
        req.connect(self.control_endpoint)
        return req

    def request(self, code, payload):
        self.req.send_multipart([type_part(code), payload])
        try:
            return self.req.recv_multipart()
        except zmq.Again:
            # A REQ socket that missed its reply cannot be used again.
            self.req.close()
            self.req = self._request_socket()
            raise TimeoutError("no reply from the service")

    def hello(self, log_level, backend):
        reply = self.request(CLIENT_HELLO, pb.ClientHello(logLevel=log_level,
                                                          faceDetectorBackend=backend).SerializeToString())
        hello = pb.ServerHello()
        hello.ParseFromString(reply[0])
        return hello

    def control(self, code, payload):
        reply = self.request(code, payload)
        response = pb.ControlResponse()
        response.ParseFromString(reply[0])  # an empty part is status 0
        return response

    def subscribe(self):
        sub = self.context.socket(zmq.SUB)
        sub.setsockopt(zmq.LINGER, 0)
        sub.setsockopt(zmq.RCVTIMEO, self.timeout_ms)
        sub.setsockopt(zmq.SUBSCRIBE, b"")
        sub.connect(self.data_endpoint)
        return sub

    def close(self):
        self.context.destroy(linger=0)


# Printed once before the frames: what the numbers of a frame line mean.
LEGEND = ("positions: world space in mm (x toward the camera image's left, y up, z away from the camera); "
          "yaw in degrees; t: ms since the first frame; detector: the face detector's time")


def describe_face(k, face):
    p = face.point.position
    if face.rawFaceIndex == HELD:
        # The engine's -1 as uint32: the tracker kept the face at its predicted place.
        source = "held, no detection this frame (rawFaceIndex 4294967295)"
    else:
        source = f"from rawFaces[{face.rawFaceIndex}]"
    return f"face {k} ({p.x:.1f}, {p.y:.1f}, {p.z:.1f}) mm, yaw {math.degrees(face.angle.y):.1f} deg, {source}"


def describe_frame(frame, first_ms):
    text = (f"t=+{frame.timestamp.ms - first_ms:.1f} ms, "
            f"faces={len(frame.faces)} rawFaces={len(frame.rawFaces)} detectedFaces={len(frame.detectedFaces)}")
    if not frame.trackingStarted:
        text += ", tracking not started"
    if frame.HasField("profiling") and frame.profiling.apiTimestamp:
        took_ns = frame.profiling.faceDetectorEndTime - frame.profiling.faceDetectorStartTime
        text += f", detector {took_ns / 1e6:.2f} ms"
    faces = [describe_face(k, face) for k, face in enumerate(frame.faces)]
    return text + ("".join(" | " + face for face in faces))


def status_text(status):
    return f"status={status} ({STATUS_MEANINGS.get(status, 'unknown')})"


def backends_text(mask):
    names = [name for bit, name in BACKENDS.items() if mask & bit]
    return f"{mask} ({', '.join(names) if names else 'none'})"


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--control", help="control endpoint (skips discovery; needs --data)")
    parser.add_argument("--data", help="data endpoint")
    parser.add_argument("--ask-every", type=float, default=1.0, metavar="SECONDS",
                        help="discovery asks again this often until the service answers (default 1; 0: ask once)")
    parser.add_argument("--timeout", type=float, default=5.0, help="seconds to wait for any answer and for each frame (errors do not count)")
    parser.add_argument("--hello-log-level", type=int, default=0, help="log level sent in the hello")
    parser.add_argument("--hello-backend", type=int, default=0, help="back end sent in the hello")
    parser.add_argument("--log-level", type=int, help="send a log-level request")
    parser.add_argument("--backend", type=int, help="send a back-end request")
    parser.add_argument("--profiling", choices=["on", "off"], help="send a profiling request")
    parser.add_argument("--frames", type=int, default=10,
                        help="frames to print (0: none); with --profiling on, more until one carries profiling")
    args = parser.parse_args()
    if args.frames < 0:
        parser.error("--frames takes 0 or more")

    if args.control and args.data:
        control, data = args.control, args.data
    else:
        records = mdns_query.discover(args.timeout, ask_every=args.ask_every)
        payload = next((p for p in map(mdns_query.payload_of, records) if p), None)
        if not payload:
            print(f"service not found within {args.timeout} s", flush=True)
            return 1
        control, data = payload["controlSocketAddress"], payload["dataSocketAddress"]
        print(f"found control={control} data={data}", flush=True)

    client = Client(control, data, int(args.timeout * 1000))
    try:
        sub = client.subscribe()  # early, so no frame is missed while the requests go
        hello = client.hello(args.hello_log_level, args.hello_backend)
        print(f"ServerHello version={hello.version} "
              f"supportedFaceDetectorBackends={backends_text(hello.supportedFaceDetectorBackends)}", flush=True)
        if args.log_level is not None:
            r = client.control(LOG_LEVEL, pb.LogLevel(level=args.log_level).SerializeToString())
            print(f"LogLevel {status_text(r.status)} message={r.message!r}", flush=True)
        if args.backend is not None:
            r = client.control(FACE_DETECTOR_BACKEND, pb.FaceDetectorBackend(backend=args.backend).SerializeToString())
            print(f"FaceDetectorBackend {status_text(r.status)} message={r.message!r}", flush=True)
        if args.profiling is not None:
            r = client.control(PROFILING, b"\x01" if args.profiling == "on" else b"\x00")
            print(f"Profiling {status_text(r.status)} message={r.message!r}", flush=True)

        frames = 0
        first_ms = None
        # Frames already on their way when profiling went on carry none; a
        # busy machine may send all the frames asked for before it takes
        # effect, so a few more are read until one shows it.
        profiled = args.profiling != "on"
        if args.frames > 0:
            print(LEGEND, flush=True)
        # A fault's error comes again every 2 s, so only frames hold the wait.
        frame_deadline = time.monotonic() + args.timeout
        wanted = args.frames
        while frames < wanted or (wanted > 0 and not profiled and frames < wanted + MORE_FOR_PROFILING):
            if time.monotonic() > frame_deadline:
                print(f"no frame within {args.timeout} s", flush=True)
                return 1
            try:
                parts = sub.recv_multipart()
            except zmq.Again:
                print(f"no data within {args.timeout} s", flush=True)
                return 1
            if len(parts) != 2 or len(parts[0]) != 4:
                print(f"malformed data message: {len(parts)} parts", flush=True)
                return 1
            code = struct.unpack("<i", parts[0])[0]
            kind = DATA_TYPES.get(code, "unknown")
            if kind == "frame":
                frame = pb.Frame()
                frame.ParseFromString(parts[1])
                profiled = profiled or (frame.HasField("profiling") and frame.profiling.apiTimestamp != 0)
                frames += 1
                frame_deadline = time.monotonic() + args.timeout
                if first_ms is None:
                    first_ms = frame.timestamp.ms
                print(f"frame {frames}: {describe_frame(frame, first_ms)}", flush=True)
            elif kind == "error":
                error = pb.Error()
                error.ParseFromString(parts[1])
                print(f"engine error status={error.status} message={error.message!r}", flush=True)
            elif kind == "faceDetectorBackend":
                backend = pb.FaceDetectorBackend()
                backend.ParseFromString(parts[1])
                print(f"faceDetectorBackend backend={backends_text(backend.backend)}", flush=True)
            else:
                print(f"unknown data message type {code}", flush=True)
        if args.frames > 0 and not profiled:
            print(f"profiling on, but none of {frames} frames carried it", flush=True)
            return 1
        return 0
    except TimeoutError as error:
        print(error, flush=True)
        return 1
    finally:
        client.close()


if __name__ == "__main__":
    sys.exit(main())
