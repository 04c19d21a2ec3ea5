// Encoded-frame transform of one sender or receiver. Every frame goes to the
// test process (options.url) with its codec and is replaced by what comes
// back; a frame the test process refuses is dropped, as a client drops a
// frame it cannot protect or open. Frames are handled one at a time, in
// order.
'use strict';

onrtctransform = ({ transformer }) => {
  const { url } = transformer.options;
  const bridge = new TransformStream({
    async transform(frame, controller) {
      try {
        const headers = { 'x-mime-type': frame.getMetadata().mimeType };
        const reply = await fetch(url, { method: 'POST', body: frame.data, headers });
        if (!reply.ok) return;
        frame.data = await reply.arrayBuffer();
        controller.enqueue(frame);
      } catch {
        // The test process is gone: the frame is lost, the call goes on.
      }
    },
  });
  transformer.readable.pipeThrough(bridge).pipeTo(transformer.writable);
};
