// What the example host's demo project holds and how its answers read, shared by the client tests.

/** The objects a fresh host's project starts with. */
export const initialObjects = [
  { type: 'number', name: 'answer', value: '42' },
  { type: 'text', name: 'greeting', value: 'Hello from the example host' },
];

/** The text block of a tool result: the host writes the structured result as JSON text with a
    two-space indent and CRLF line ends. */
export const resultText = (value) => JSON.stringify(value, null, 2).replaceAll('\n', '\r\n');
