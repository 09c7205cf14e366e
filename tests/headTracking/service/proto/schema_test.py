#!/usr/bin/python3
"""The wire schema as a client sees it: every message, field number, type and
label, and the encodings that clients rely on."""

import sys
import unittest

try:
    from google.protobuf.descriptor import FieldDescriptor as F
    import service_pb2
except ImportError as error:  # pragma: no cover - reported as a skip
    print(f"skipped: {error}")
    sys.exit(77)

OPT, REP = F.LABEL_OPTIONAL, F.LABEL_REPEATED

# (message, field, number, type, label, message type of the field)
EXPECTED = [
    ("ClientHello", "logLevel", 1, F.TYPE_UINT32, OPT, None),
    ("ClientHello", "faceDetectorBackend", 2, F.TYPE_UINT32, OPT, None),
    ("ServerHello", "version", 1, F.TYPE_STRING, OPT, None),
    ("ServerHello", "supportedFaceDetectorBackends", 2, F.TYPE_UINT32, OPT, None),
    ("ControlResponse", "status", 1, F.TYPE_INT32, OPT, None),
    ("ControlResponse", "message", 2, F.TYPE_STRING, OPT, None),
    ("LogLevel", "level", 1, F.TYPE_UINT32, OPT, None),
    ("FaceDetectorBackend", "backend", 1, F.TYPE_UINT32, OPT, None),
    ("Error", "status", 1, F.TYPE_UINT32, OPT, None),
    ("Error", "message", 2, F.TYPE_STRING, OPT, None),
    ("MdnsPayload", "dataSocketAddress", 1, F.TYPE_STRING, OPT, None),
    ("MdnsPayload", "controlSocketAddress", 2, F.TYPE_STRING, OPT, None),
    ("Vec2d", "x", 1, F.TYPE_DOUBLE, OPT, None),
    ("Vec2d", "y", 2, F.TYPE_DOUBLE, OPT, None),
    ("Vec3f", "x", 1, F.TYPE_FLOAT, OPT, None),
    ("Vec3f", "y", 2, F.TYPE_FLOAT, OPT, None),
    ("Vec3f", "z", 3, F.TYPE_FLOAT, OPT, None),
    ("Timestamp", "space", 1, F.TYPE_ENUM, OPT, None),
    ("Timestamp", "ms", 2, F.TYPE_DOUBLE, OPT, None),
    ("MovingPoint", "position", 1, F.TYPE_MESSAGE, OPT, "Vec3f"),
    ("MovingPoint", "velocity", 2, F.TYPE_MESSAGE, OPT, "Vec3f"),
    ("Face", "point", 1, F.TYPE_MESSAGE, OPT, "MovingPoint"),
    ("Face", "angle", 2, F.TYPE_MESSAGE, OPT, "Vec3f"),
    ("Face", "rawFaceIndex", 3, F.TYPE_UINT32, OPT, None),
    ("RawFace", "rightEye", 1, F.TYPE_MESSAGE, OPT, "Vec3f"),
    ("RawFace", "leftEye", 2, F.TYPE_MESSAGE, OPT, "Vec3f"),
    ("RawFace", "trackedPoint", 3, F.TYPE_MESSAGE, OPT, "Vec3f"),
    ("RawFace", "detectedFaceIndex", 4, F.TYPE_UINT32, OPT, None),
    ("DetectedFace.Eye", "imageCoord", 1, F.TYPE_MESSAGE, OPT, "Vec2d"),
    ("DetectedFace.Eye", "depth", 2, F.TYPE_FLOAT, OPT, None),
    ("DetectedFace", "rightEye", 1, F.TYPE_MESSAGE, OPT, "DetectedFace.Eye"),
    ("DetectedFace", "leftEye", 2, F.TYPE_MESSAGE, OPT, "DetectedFace.Eye"),
    ("DetectedFace", "posePosition", 3, F.TYPE_MESSAGE, OPT, "Vec3f"),
    ("DetectedFace", "poseAngle", 4, F.TYPE_MESSAGE, OPT, "Vec3f"),
    ("FrameProfiling", "cameraExposureTime", 1, F.TYPE_INT64, OPT, None),
    ("FrameProfiling", "faceDetectorStartTime", 2, F.TYPE_INT64, OPT, None),
    ("FrameProfiling", "faceDetectorEndTime", 3, F.TYPE_INT64, OPT, None),
    ("FrameProfiling", "apiTimestamp", 4, F.TYPE_INT64, OPT, None),
    ("Frame", "faces", 1, F.TYPE_MESSAGE, REP, "Face"),
    ("Frame", "timestamp", 2, F.TYPE_MESSAGE, OPT, "Timestamp"),
    ("Frame", "trackingStarted", 3, F.TYPE_BOOL, OPT, None),
    ("Frame", "rawFaces", 4, F.TYPE_MESSAGE, REP, "RawFace"),
    ("Frame", "detectedFaces", 5, F.TYPE_MESSAGE, REP, "DetectedFace"),
    ("Frame", "profiling", 6, F.TYPE_MESSAGE, OPT, "FrameProfiling"),
]

PACKAGE = "tarsin.head.service.proto."


def all_messages(descriptors):
    for message in descriptors:
        yield message
        yield from all_messages(message.nested_types)


class SchemaTest(unittest.TestCase):
    def test_package(self):
        self.assertEqual(service_pb2.DESCRIPTOR.package, "tarsin.head.service.proto")
        self.assertEqual(service_pb2.DESCRIPTOR.syntax, "proto3")

    def test_fields_match_the_contract(self):
        actual = set()
        for message in all_messages(service_pb2.DESCRIPTOR.message_types_by_name.values()):
            name = message.full_name[len(PACKAGE):]
            for field in message.fields:
                sub = field.message_type.full_name[len(PACKAGE):] if field.message_type else None
                actual.add((name, field.name, field.number, field.type, field.label, sub))
        expected = set(EXPECTED)
        self.assertEqual(sorted(actual - expected), [], "fields not in the contract")
        self.assertEqual(sorted(expected - actual), [], "contract fields missing")

    def test_timestamp_space_values(self):
        space = service_pb2.Timestamp.DESCRIPTOR.enum_types_by_name["Space"]
        self.assertEqual({v.name: v.number for v in space.values}, {"System": 0, "Unknown": -1})

    def test_encodings(self):
        cases = [
            (service_pb2.Face(rawFaceIndex=0xFFFFFFFF), "18ffffffff0f"),
            (service_pb2.Timestamp(space=service_pb2.Timestamp.Unknown), "08ffffffffffffffffff01"),
            (service_pb2.Timestamp(space=service_pb2.Timestamp.System), ""),
            (service_pb2.ControlResponse(status=0, message=""), ""),
            (service_pb2.ClientHello(), ""),
            (service_pb2.Error(status=10), "080a"),
            (service_pb2.MdnsPayload(dataSocketAddress="d", controlSocketAddress="c"), "0a0164120163"),
        ]
        for message, encoded in cases:
            with self.subTest(message=type(message).__name__):
                self.assertEqual(message.SerializeToString().hex(), encoded)
        hello = service_pb2.ClientHello()
        hello.ParseFromString(b"")
        self.assertEqual((hello.logLevel, hello.faceDetectorBackend), (0, 0))


if __name__ == "__main__":
    unittest.main()
