#!/usr/bin/env python3
"""Writes schema2020_cases.json: (schema, instance) pairs over the 2020-12 keywords that
McpCore evaluates, each with the verdict of python3-jsonschema's Draft202012Validator, an
independent implementation. Schema2020Tests.cpp reads the file and holds McpCore's verdicts
to these. The generator is seeded, so the same jsonschema gives the same file:

    python3 tests/mcp/schema2020_oracle.py > tests/mcp/schema2020_cases.json

Patterns are ones that ECMA-262 and Python's re read alike, multipleOf divisors are exact in
binary, and texts are short, so that the two implementations may differ only by a fault.

The file was written with jsonschema 4.26.0. Debian bookworm's python3-jsonschema (4.10.3)
cannot judge all of it: it fails to word some unevaluatedItems errors (it sorts items of
mixed types) and misses members evaluated by additionalProperties beside a $ref.
"""

import json
import random
import sys

from jsonschema import Draft202012Validator

META = "https://json-schema.org/draft/2020-12/schema"
CASES = 3000
NAMES = ["a", "b", "c", "x-d"]
TEXTS = ["", "a", "ab", "abc", "b", "ba", "x", "\u00e9", "a1", "12", "x-y"]
PATTERNS = ["^a", "b$", "^[a-c]+$", "x|y", "^.{2}$", "\\d", "^$"]
TYPES = ["null", "boolean", "object", "array", "number", "string", "integer"]


class Generator:
    def __init__(self, seed):
        self.random = random.Random(seed)
        self.definitions = {}

    def choice(self, options):
        return self.random.choice(options)

    def chance(self, p):
        return self.random.random() < p

    # ---- instances
    def scalar(self):
        return self.choice([None, True, False, 0, 1, 2, -1, 3, 7, 8, 1.0, 2.5, -0.5, 1e3, 9007199254740993,
                            self.choice(TEXTS)])

    def instance(self, depth=0):
        if depth >= 3 or self.chance(0.45):
            return self.scalar()

        if self.chance(0.5):
            return [self.instance(depth + 1) for _ in range(self.random.randint(0, 4))]

        return {self.choice(NAMES): self.instance(depth + 1) for _ in range(self.random.randint(0, 4))}

    # ---- schemas
    def document(self):
        """A top-level schema; the $defs that its references name sit at its top."""
        self.definitions = {}
        schema = {"$schema": META, **self.schema()}

        if self.definitions:
            schema["$defs"] = self.definitions

        return schema

    def subschema(self, depth):
        if self.chance(0.1):
            return self.chance(0.7)

        return self.schema(depth + 1)

    def schema(self, depth=0):
        schema = {}

        for _ in range(self.random.randint(1, 3 if depth < 2 else 1)):
            self.keyword(schema, depth)

        return schema

    def count(self):
        return self.random.randint(0, 3)

    def keyword(self, schema, depth):
        family = self.choice(["type", "enum", "number", "string", "array", "object", "applicator", "unevaluated", "ref"]
                             if depth < 3 else ["type", "enum", "number", "string"])

        if family == "type":
            schema["type"] = self.choice(TYPES) if self.chance(0.7) else self.random.sample(TYPES, 2)
        elif family == "enum":
            if self.chance(0.5):
                schema["enum"] = [self.instance(2) for _ in range(self.random.randint(1, 3))]
            else:
                schema["const"] = self.instance(2)
        elif family == "number":
            name = self.choice(["minimum", "maximum", "exclusiveMinimum", "exclusiveMaximum", "multipleOf"])
            schema[name] = self.choice([2, 0.5, 0.25, 3]) if name == "multipleOf" else self.choice([0, 1, 2.5, -1, 8])
        elif family == "string":
            name = self.choice(["minLength", "maxLength", "pattern"])
            schema[name] = self.choice(PATTERNS) if name == "pattern" else self.count()
        elif family == "array":
            self.array_keyword(schema, depth)
        elif family == "object":
            self.object_keyword(schema, depth)
        elif family == "applicator":
            self.applicator(schema, depth)
        elif family == "unevaluated":
            name = self.choice(["unevaluatedProperties", "unevaluatedItems"])
            schema[name] = self.subschema(depth) if self.chance(0.4) else False
        else:
            name = "d%d" % len(self.definitions)   # a new name for each, so that no reference loops
            self.definitions[name] = None
            self.definitions[name] = self.subschema(depth)
            schema["$ref"] = "#/$defs/" + name

    def array_keyword(self, schema, depth):
        name = self.choice(["minItems", "maxItems", "uniqueItems", "prefixItems", "items", "contains"])

        if name in ("minItems", "maxItems"):
            schema[name] = self.count()
        elif name == "uniqueItems":
            schema[name] = self.chance(0.8)
        elif name == "prefixItems":
            schema[name] = [self.subschema(depth) for _ in range(self.random.randint(1, 2))]
        elif name == "items":
            schema[name] = self.subschema(depth)
        else:
            schema[name] = self.subschema(depth)

            if self.chance(0.5):
                schema[self.choice(["minContains", "maxContains"])] = self.count()

    def object_keyword(self, schema, depth):
        name = self.choice(["required", "properties", "patternProperties", "additionalProperties", "propertyNames",
                            "minProperties", "maxProperties", "dependentRequired", "dependentSchemas"])

        if name == "required":
            schema[name] = self.random.sample(NAMES, self.random.randint(1, 2))
        elif name == "properties":
            schema[name] = {n: self.subschema(depth) for n in self.random.sample(NAMES, self.random.randint(1, 2))}
        elif name == "patternProperties":
            schema[name] = {self.choice(["^a", "^x-", "c"]): self.subschema(depth)}
        elif name in ("additionalProperties", "propertyNames"):
            schema[name] = self.subschema(depth)
        elif name in ("minProperties", "maxProperties"):
            schema[name] = self.count()
        elif name == "dependentRequired":
            schema[name] = {self.choice(NAMES): self.random.sample(NAMES, 1)}
        else:
            schema[name] = {self.choice(NAMES): self.subschema(depth)}

    def applicator(self, schema, depth):
        name = self.choice(["allOf", "anyOf", "oneOf", "not", "if"])

        if name in ("allOf", "anyOf", "oneOf"):
            schema[name] = [self.subschema(depth) for _ in range(self.random.randint(1, 3))]
        elif name == "not":
            schema[name] = self.subschema(depth)
        else:
            schema["if"] = self.subschema(depth)

            for branch in ("then", "else"):
                if self.chance(0.7):
                    schema[branch] = self.subschema(depth)


def main():
    generator = Generator(2020)
    cases = []

    while len(cases) < CASES:
        schema = generator.document()
        Draft202012Validator.check_schema(schema)
        validator = Draft202012Validator(schema)

        for _ in range(3):
            instance = generator.instance()
            cases.append({"schema": schema, "instance": instance, "valid": validator.is_valid(instance)})

    lines = (json.dumps(case, separators=(",", ":")) for case in cases)   # a case a line
    sys.stdout.write("[\n" + ",\n".join(lines) + "\n]\n")


if __name__ == "__main__":
    main()
