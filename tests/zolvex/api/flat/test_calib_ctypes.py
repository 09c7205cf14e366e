"""A calibration through the flat interface of libzolvex.so, driven from
Python through ctypes: a gaze estimator on the frames of a generated scene
(scripted landmark back end), a polynomial calibrator fitted on its
estimates, the saved model loaded in a new context, and the same calibrated
points from both.

Run by ctest with ZV_LIB (the library), ZV_RESOURCES (the resource folder),
ZV_SCENE (the scene's folder) and ZLD_SCRIPT (its landmark script)."""

import ctypes
import os
import unittest
from ctypes import POINTER, byref, c_bool, c_double, c_float, c_int, c_size_t, c_uint32, c_void_p

from scene_frames import bind, Scene, ZvIntrinsics

SUCCESS, NO_FACE, INVALID_ARGUMENT, SIZE_MISMATCH = 0, 1, 3, 4
BGR = 0
GAZE = 0x00
POLYNOMIAL = 0


class ZvImage(ctypes.Structure):
    _fields_ = [("width", c_uint32), ("height", c_uint32), ("data", c_void_p), ("format", c_int),
                ("timestamp", c_double)]


class ZvExtrinsics(ctypes.Structure):
    _fields_ = [("rotation", c_float * 9), ("translation", c_float * 3), ("display_width", c_double),
                ("display_height", c_double)]


class ZvPoint2d(ctypes.Structure):
    _fields_ = [("x", c_double), ("y", c_double)]


class ZvRange(ctypes.Structure):
    _fields_ = [("min", c_double), ("max", c_double)]


class ZvCalibrationConfig(ctypes.Structure):
    _fields_ = [("cluster_radius_threshold_cm", ZvRange),
                ("bin_center_to_cluster_center_distance_threshold_cm", ZvRange),
                ("max_blink_windows_threshold_ms", c_uint32), ("number_of_calibration_points", c_uint32),
                ("number_of_calibration_attempts_per_calibration_point", c_uint32)]


def load():
    lib = ctypes.CDLL(os.environ["ZV_LIB"])
    handle, out = c_void_p, POINTER(c_void_p)
    signatures = {
        "zv_create_context": [ctypes.c_char_p, out],
        "zv_create_estimator": [handle, c_uint32, c_void_p, out],
        "zv_create_input": [handle, handle, c_uint32, out],
        "zv_create_output": [handle, handle, c_uint32, out],
        "zv_set_image": [handle, c_uint32, POINTER(ZvImage), ZvIntrinsics, ZvExtrinsics, c_int, c_bool],
        "zv_estimate": [handle, handle, handle],
        "zv_get_estimation": [handle, POINTER(ZvPoint2d)],
        "zv_create_calibrator": [handle, c_int, POINTER(ZvCalibrationConfig), handle, out],
        "zv_load_calibrator_from_model": [handle, c_void_p, c_size_t, out],
        "zv_start_calibration": [handle],
        "zv_start_calibration_point": [handle, POINTER(ZvPoint2d), c_uint32],
        "zv_add_calibration_data": [handle, handle],
        "zv_end_calibration_point": [handle],
        "zv_end_calibration": [handle],
        "zv_is_calibration_valid": [handle, POINTER(c_bool)],
        "zv_get_calibration_model_size": [handle, POINTER(c_size_t)],
        "zv_get_calibration_model": [handle, c_size_t, c_void_p],
        "zv_create_calibrator_output": [handle, handle, out],
        "zv_calibrate_point": [handle, handle, handle],
        "zv_get_calibrated_estimation": [handle, POINTER(ZvPoint2d)],
        "zv_release_calibrator": [handle, handle],
    }
    return bind(lib, signatures)


def affine(point):
    """The correction the calibration is to learn."""
    return ZvPoint2d(0.8 * point.x + 0.1 * point.y + 5.0, -0.2 * point.x + 1.1 * point.y - 3.0)


class CalibrationRoundTrip(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.lib = load()
        cls.scene = Scene(os.environ["ZV_SCENE"])

    def context(self):
        ctx = c_void_p()
        self.assertEqual(self.lib.zv_create_context(os.environ["ZV_RESOURCES"].encode(), byref(ctx)), SUCCESS)
        return ctx

    def estimates(self, ctx):
        """An output per frame with a face (a new input each, as the
        calibrator keeps the records) and its gaze estimate."""
        est = c_void_p()
        self.assertEqual(self.lib.zv_create_estimator(ctx, GAZE, None, byref(est)), SUCCESS)
        extrinsics = ZvExtrinsics()
        extrinsics.rotation[:] = [1, 0, 0, 0, 1, 0, 0, 0, 1]
        frames = []
        for index, (width, height, pixels) in enumerate(self.scene.frames):
            inp, out = c_void_p(), c_void_p()
            self.assertEqual(self.lib.zv_create_input(ctx, est, 1, byref(inp)), SUCCESS)
            self.assertEqual(self.lib.zv_create_output(ctx, est, 1, byref(out)), SUCCESS)
            buffer = ctypes.create_string_buffer(pixels, len(pixels))
            image = ZvImage(width, height, ctypes.cast(buffer, c_void_p), BGR, 33.0 * index)
            self.assertEqual(self.lib.zv_set_image(inp, 0, byref(image), self.scene.intrinsics, extrinsics, 0, False),
                             SUCCESS)
            status = self.lib.zv_estimate(est, inp, out)
            if status == NO_FACE:
                continue
            self.assertEqual(status, SUCCESS, index)
            gaze = ZvPoint2d()
            self.assertEqual(self.lib.zv_get_estimation(out, byref(gaze)), SUCCESS)
            frames.append((out, gaze))
        return frames

    def calibrated(self, cal, output, record):
        self.assertEqual(self.lib.zv_calibrate_point(cal, record, output), SUCCESS)
        point = ZvPoint2d()
        self.assertEqual(self.lib.zv_get_calibrated_estimation(output, byref(point)), SUCCESS)
        return point.x, point.y

    def test_calibrate_save_and_load_in_a_new_context(self):
        ctx = self.context()
        frames = self.estimates(ctx)
        self.assertGreaterEqual(len(frames), 20)
        self.assertGreater(len({(round(g.x, 3), round(g.y, 3)) for _, g in frames}), 10, "the gaze moves")

        # Generous thresholds: every point is taken as it comes.
        config = ZvCalibrationConfig(ZvRange(1e6, 1e6), ZvRange(1e6, 1e6), 100, 9, 3)
        cal = c_void_p()
        self.assertEqual(self.lib.zv_create_calibrator(ctx, POLYNOMIAL, byref(config), None, byref(cal)), SUCCESS)
        self.assertEqual(self.lib.zv_start_calibration(cal), SUCCESS)
        training, held_out = frames[::2], frames[1::2]
        for record, gaze in training:
            target = affine(gaze)
            self.assertEqual(self.lib.zv_start_calibration_point(cal, byref(target), 1), SUCCESS)
            self.assertEqual(self.lib.zv_add_calibration_data(cal, record), SUCCESS)
            self.assertEqual(self.lib.zv_end_calibration_point(cal), SUCCESS)
        self.assertEqual(self.lib.zv_end_calibration(cal), SUCCESS)
        valid = c_bool(False)
        self.assertEqual(self.lib.zv_is_calibration_valid(cal, byref(valid)), SUCCESS)
        self.assertTrue(valid.value)

        output = c_void_p()
        self.assertEqual(self.lib.zv_create_calibrator_output(ctx, cal, byref(output)), SUCCESS)
        before = [self.calibrated(cal, output, record) for record, _ in held_out]
        for (x, y), (_, gaze) in zip(before, held_out):
            expected = affine(gaze)
            self.assertAlmostEqual(x, expected.x, delta=0.5)
            self.assertAlmostEqual(y, expected.y, delta=0.5)

        size = c_size_t()
        self.assertEqual(self.lib.zv_get_calibration_model_size(cal, byref(size)), SUCCESS)
        model = ctypes.create_string_buffer(size.value)
        self.assertEqual(self.lib.zv_get_calibration_model(cal, size.value - 1, model), SIZE_MISMATCH)
        self.assertEqual(self.lib.zv_get_calibration_model(cal, size.value, model), SUCCESS)
        self.assertNotIn(b"buffer", model.raw, "the saved model is encrypted")
        self.lib.zv_release_context(ctx)

        # A new context estimates the same frames again and loads the model.
        other = self.context()
        loaded = c_void_p()
        self.assertEqual(self.lib.zv_load_calibrator_from_model(other, model, size.value, byref(loaded)), SUCCESS)
        self.assertEqual(self.lib.zv_is_calibration_valid(loaded, byref(valid)), SUCCESS)
        self.assertTrue(valid.value)
        again = self.estimates(other)[1::2]
        output = c_void_p()
        self.assertEqual(self.lib.zv_create_calibrator_output(other, loaded, byref(output)), SUCCESS)
        after = [self.calibrated(loaded, output, record) for record, _ in again]
        self.assertEqual(after, before)
        self.lib.zv_release_context(other)

    def test_a_damaged_model_is_refused(self):
        ctx = self.context()
        cal = c_void_p()
        garbage = ctypes.create_string_buffer(b"not a calibration model")
        self.assertNotEqual(self.lib.zv_load_calibrator_from_model(ctx, garbage, len(garbage.raw), byref(cal)),
                            SUCCESS)
        self.assertEqual(self.lib.zv_load_calibrator_from_model(ctx, garbage, 0, byref(cal)), INVALID_ARGUMENT)
        self.lib.zv_release_context(ctx)


if __name__ == "__main__":
    unittest.main()
