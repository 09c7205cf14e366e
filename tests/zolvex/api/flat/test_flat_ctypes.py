"""The flat interface of libzolvex.so driven from Python through ctypes: the
record layouts against the C compiler's, the face-detection road on the test
photograph, the decorated zv_set_head_pose, and refusals of bad handles.

Run by ctest with ZV_LIB (the library), ZV_ABI_PROBE (prints the C layouts),
ZV_RESOURCES (the resource folder) and ZV_PHOTO (the photograph as PGM)."""

import ctypes
import json
import os
import subprocess
import unittest
from ctypes import POINTER, byref, c_bool, c_char_p, c_double, c_float, c_int, c_int32, c_uint32, c_void_p

SUCCESS, NO_FACE, INVALID_ARGUMENT, NOT_SUPPORTED = 0, 1, 3, 5
Y8 = 1
FACE_DETECTION = 0x60
SET_HEAD_POSE = "_Z16zv_set_head_posePK14ZvInput_structjPK17ZvHeadPose_struct18ZvImageFormat_enum"


class ZvImage(ctypes.Structure):
    _fields_ = [("width", c_uint32), ("height", c_uint32), ("data", c_void_p), ("format", c_int),
                ("timestamp", c_double)]


class ZvIntrinsics(ctypes.Structure):
    _fields_ = [("camera_matrix", c_float * 9), ("distortion", c_float * 5), ("width", c_int32),
                ("height", c_int32), ("reserved", c_int32)]


class ZvExtrinsics(ctypes.Structure):
    _fields_ = [("rotation", c_float * 9), ("translation", c_float * 3), ("display_width", c_double),
                ("display_height", c_double)]


class ZvHeadPose(ctypes.Structure):
    _fields_ = [(name, c_float) for name in ("x", "y", "z", "x_angle", "y_angle", "z_angle")]


class ZvPoint2d(ctypes.Structure):
    _fields_ = [("x", c_double), ("y", c_double)]


class ZvPoint3d(ctypes.Structure):
    _fields_ = [("x", c_double), ("y", c_double), ("z", c_double)]


class ZvBoundingBox(ctypes.Structure):
    _fields_ = [(name, c_double) for name in ("x", "y", "width", "height")]


class ZvRoi(ctypes.Structure):
    _fields_ = [(name, c_uint32) for name in ("x", "y", "width", "height")]


class ZvEstimatorConfig(ctypes.Structure):
    _fields_ = [("model_path", c_char_p), ("max_sources", c_uint32), ("max_faces", c_uint32),
                ("blink_close_ms", ctypes.c_uint64), ("blink_open_ms", ctypes.c_uint64)]


class ZvDetectionEstimatorConfig(ctypes.Structure):
    _fields_ = [("max_sources", c_uint32), ("max_faces", c_uint32)]


class ZvDebugConfig(ctypes.Structure):
    _fields_ = [("dump_folder", c_char_p), ("level", c_int)]


class ZvErrorStatus(ctypes.Structure):
    _fields_ = [("status", c_int), ("message", c_char_p)]


class ZvPupilLocation(ctypes.Structure):
    _fields_ = [("x", c_double), ("y", c_double), ("confidence", c_float)]


LAYOUTS = {
    "ZvImage_struct": ZvImage, "ZvIntrinsics_struct": ZvIntrinsics, "ZvExtrinsics_struct": ZvExtrinsics,
    "ZvHeadPose_struct": ZvHeadPose, "ZvPoint2d_struct": ZvPoint2d, "ZvPoint3d_struct": ZvPoint3d,
    "ZvBoundingBox_struct": ZvBoundingBox, "ZvRoi_struct": ZvRoi, "ZvEstimatorConfig_struct": ZvEstimatorConfig,
    "ZvDetectionEstimatorConfig_struct": ZvDetectionEstimatorConfig, "ZvDebugConfig_struct": ZvDebugConfig,
    "ZvErrorStatus_struct": ZvErrorStatus, "ZvPupilLocation_struct": ZvPupilLocation,
}

HeadPoseCallback = ctypes.CFUNCTYPE(None, ZvHeadPose, c_double)


def load():
    lib = ctypes.CDLL(os.environ["ZV_LIB"])
    handle = c_void_p
    out = POINTER(c_void_p)
    signatures = {
        "zv_create_context": [c_char_p, out],
        "zv_set_logger_file": [handle, c_char_p],
        "zv_create_estimator": [handle, c_uint32, c_void_p, out],
        "zv_create_default_estimator": [handle, c_uint32, c_uint32, c_uint32, out],
        "zv_estimate": [handle, handle, handle],
        "zv_register_on_head_pose_event": [handle, HeadPoseCallback],
        "zv_create_input": [handle, handle, c_uint32, out],
        "zv_create_output": [handle, handle, c_uint32, out],
        "zv_set_image": [handle, c_uint32, POINTER(ZvImage), ZvIntrinsics, ZvExtrinsics, c_int, c_bool],
        "zv_set_face_bounding_box": [handle, c_uint32, POINTER(ZvRoi), c_int],
        "zv_release_estimator": [handle, handle],
        "zv_release_input": [handle, handle],
        "zv_release_output": [handle, handle],
        "zv_get_number_of_detected_faces": [handle, c_int, c_uint32, POINTER(c_int32)],
        "zv_get_detected_face_ids": [handle, c_int, c_uint32, POINTER(c_uint32)],
        "zv_get_face_bounding_box": [handle, c_int, c_uint32, c_uint32, POINTER(ZvBoundingBox)],
        "zv_get_eye_center": [handle, c_int, c_uint32, c_uint32, POINTER(ZvPoint2d), POINTER(ZvPoint2d)],
        "zv_get_3D_eye_center": [handle, c_int, c_uint32, c_uint32, POINTER(ZvPoint3d), POINTER(ZvPoint3d)],
        "zv_get_head_pose": [handle, c_int, c_uint32, c_uint32, POINTER(ZvHeadPose)],
        "zv_get_ipd": [handle, POINTER(c_double)],
    }
    for name, argtypes in signatures.items():
        function = getattr(lib, name)
        function.argtypes = argtypes
        function.restype = c_int
    lib.zv_release_context.argtypes = [handle]
    lib.zv_release_context.restype = None
    set_head_pose = getattr(lib, SET_HEAD_POSE)
    set_head_pose.argtypes = [handle, c_uint32, POINTER(ZvHeadPose), c_int]
    set_head_pose.restype = c_int
    return lib, set_head_pose


def read_pgm(path):
    with open(path, "rb") as f:
        data = f.read()
    fields, start = [], 0
    while len(fields) < 4:
        while data[start:start + 1].isspace():
            start += 1
        end = start
        while not data[end:end + 1].isspace():
            end += 1
        fields.append(data[start:end])
        start = end
    assert fields[0] == b"P5" and fields[3] == b"255", fields
    width, height = int(fields[1]), int(fields[2])
    pixels = data[start + 1:start + 1 + width * height]
    assert len(pixels) == width * height
    return width, height, ctypes.create_string_buffer(pixels, len(pixels))


def pinhole(width, height):
    k = ZvIntrinsics()
    k.camera_matrix[:] = [width, 0, width / 2, 0, width, height / 2, 0, 0, 1]
    k.width, k.height = width, height
    return k


class Layouts(unittest.TestCase):
    def test_structs_match_the_c_compiler(self):
        probe = json.loads(subprocess.run([os.environ["ZV_ABI_PROBE"]], check=True, capture_output=True,
                                          text=True).stdout)
        self.assertEqual(probe["enum"]["sizeof"], ctypes.sizeof(c_int))
        for name, struct in LAYOUTS.items():
            with self.subTest(struct=name):
                c_layout = probe[name]
                self.assertEqual(c_layout.pop("sizeof"), ctypes.sizeof(struct))
                self.assertEqual(c_layout, {field: getattr(struct, field).offset for field, _ in struct._fields_})


class FlatInterface(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.lib, cls.set_head_pose = load()

    def setUp(self):
        self.ctx = c_void_p()
        self.assertEqual(self.lib.zv_create_context(os.environ["ZV_RESOURCES"].encode(), byref(self.ctx)), SUCCESS)

    def tearDown(self):
        self.lib.zv_release_context(self.ctx)

    def handles(self):
        est, inp, out = c_void_p(), c_void_p(), c_void_p()
        self.assertEqual(self.lib.zv_create_default_estimator(self.ctx, FACE_DETECTION, 0, 1, byref(est)), SUCCESS)
        self.assertEqual(self.lib.zv_create_input(self.ctx, est, 1, byref(inp)), SUCCESS)
        self.assertEqual(self.lib.zv_create_output(self.ctx, est, 1, byref(out)), SUCCESS)
        return est, inp, out

    def test_faces_of_the_photograph(self):
        est, inp, out = self.handles()
        width, height, pixels = read_pgm(os.environ["ZV_PHOTO"])
        image = ZvImage(width, height, ctypes.cast(pixels, c_void_p), Y8, 12.5)
        rotation = ZvExtrinsics()
        rotation.rotation[:] = [1, 0, 0, 0, 1, 0, 0, 0, 1]
        self.assertEqual(self.lib.zv_set_image(inp, 0, byref(image), pinhole(width, height), rotation, 0, False),
                         SUCCESS)
        self.assertEqual(self.lib.zv_estimate(est, inp, out), SUCCESS)

        count = c_int32()
        self.assertEqual(self.lib.zv_get_number_of_detected_faces(out, Y8, 0, byref(count)), SUCCESS)
        self.assertGreaterEqual(count.value, 1)
        ids = (c_uint32 * count.value)()
        self.assertEqual(self.lib.zv_get_detected_face_ids(out, Y8, 0, ids), SUCCESS)
        face = ids[0]
        box, left, right, pose = ZvBoundingBox(), ZvPoint2d(), ZvPoint2d(), ZvHeadPose()
        self.assertEqual(self.lib.zv_get_face_bounding_box(out, Y8, 0, face, byref(box)), SUCCESS)
        self.assertEqual(self.lib.zv_get_eye_center(out, Y8, 0, face, byref(left), byref(right)), SUCCESS)
        self.assertEqual(self.lib.zv_get_head_pose(out, Y8, 0, face, byref(pose)), SUCCESS)
        for eye in (left, right):
            self.assertTrue(box.x < eye.x < box.x + box.width, (eye.x, box.x, box.width))
            self.assertTrue(box.y < eye.y < box.y + box.height / 2 + box.height / 4)
        self.assertGreater(pose.z, 0)
        left3, right3 = ZvPoint3d(), ZvPoint3d()
        self.assertEqual(self.lib.zv_get_3D_eye_center(out, Y8, 0, face, byref(left3), byref(right3)), SUCCESS)
        self.assertEqual(self.lib.zv_get_head_pose(out, Y8, 0, face + 7, byref(pose)), INVALID_ARGUMENT)

        # The decorated export: face `index` of source `index`; source 0 holds
        # face 0 only if the detector numbered it so.
        given = ZvHeadPose(1, 2, 3, 0.1, 0.2, 0.3)
        status = self.set_head_pose(inp, 0, byref(given), Y8)
        if 0 in list(ids):
            self.assertEqual(status, SUCCESS)
            self.assertEqual(self.lib.zv_get_head_pose(out, Y8, 0, 0, byref(pose)), SUCCESS)
            self.assertAlmostEqual(pose.z, 3.0)
        else:
            self.assertEqual(status, INVALID_ARGUMENT)
        self.assertEqual(self.set_head_pose(inp, 9, byref(given), Y8), INVALID_ARGUMENT)
        self.assertEqual(self.set_head_pose(None, 0, byref(given), Y8), INVALID_ARGUMENT)

    def test_refusals(self):
        est, inp, out = self.handles()
        refused = c_void_p()  # the output of an estimate that is refused, which then answers that failure
        self.assertEqual(self.lib.zv_create_output(self.ctx, est, 1, byref(refused)), SUCCESS)
        count = c_int32()
        bad = ZvRoi(0, 0, 0, 10)
        callback = HeadPoseCallback(lambda pose, t: None)
        ipd = c_double()
        cases = [
            ("null output", lambda: self.lib.zv_get_number_of_detected_faces(None, Y8, 0, byref(count)),
             INVALID_ARGUMENT),
            ("null count", lambda: self.lib.zv_get_number_of_detected_faces(out, Y8, 0, None), INVALID_ARGUMENT),
            ("output as estimator", lambda: self.lib.zv_estimate(out, inp, refused), INVALID_ARGUMENT),
            ("output of a refused estimate", lambda: self.lib.zv_get_number_of_detected_faces(refused, Y8, 0,
                                                                                              byref(count)),
             INVALID_ARGUMENT),
            ("estimator as output", lambda: self.lib.zv_get_ipd(est, byref(ipd)), INVALID_ARGUMENT),
            ("empty face region", lambda: self.lib.zv_set_face_bounding_box(inp, 0, byref(bad), Y8),
             INVALID_ARGUMENT),
            ("callback on a synchronous estimator",
             lambda: self.lib.zv_register_on_head_pose_event(est, callback), NOT_SUPPORTED),
            ("interpupillary distance of a plain record", lambda: self.lib.zv_get_ipd(out, byref(ipd)),
             NOT_SUPPORTED),
            ("default estimator of a gaze kind",
             lambda: self.lib.zv_create_default_estimator(self.ctx, 0x1000, 0, 1, byref(c_void_p())),
             INVALID_ARGUMENT),
            ("null logger path", lambda: self.lib.zv_set_logger_file(self.ctx, None), INVALID_ARGUMENT),
        ]
        for name, call, status in cases:
            with self.subTest(name):
                self.assertEqual(call(), status)

        # Release protocol: once only, and only through its own context.
        other = c_void_p()
        self.assertEqual(self.lib.zv_create_context(os.environ["ZV_RESOURCES"].encode(), byref(other)), SUCCESS)
        self.assertEqual(self.lib.zv_release_output(other, out), INVALID_ARGUMENT)
        self.assertEqual(self.lib.zv_get_number_of_detected_faces(out, Y8, 0, byref(count)), SUCCESS)
        self.lib.zv_release_context(other)
        self.assertEqual(self.lib.zv_release_output(self.ctx, out), SUCCESS)
        self.assertEqual(self.lib.zv_release_output(self.ctx, out), INVALID_ARGUMENT)
        self.assertEqual(self.lib.zv_get_number_of_detected_faces(out, Y8, 0, byref(count)), INVALID_ARGUMENT)
        self.assertEqual(self.lib.zv_release_estimator(self.ctx, inp), INVALID_ARGUMENT)
        self.lib.zv_release_context(None)


if __name__ == "__main__":
    unittest.main()
