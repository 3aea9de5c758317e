"""Whole-run benchmark of vexamund-maild against mpop, fetchmail and getmail."""
