"""Shared pytest configuration: fixtures of tests/support registered for every test."""

from support.service import *  # noqa: F401,F403  (reference_service, reference_service_factory)
from support.postgres import postgres_server, postgres_url  # noqa: F401,E402
from support.pipelines import flavour  # noqa: F401,E402  (each tracker flavour in turn)
