// The publishing peer of the load benchmark: LiveKit's own Go SDK publishing Ogg/Opus streams the
// way the LiveKit command-line client's --publish does, one room connection per feed. Each feed's
// stream is read from the standard output of -input, started once per feed (the benchmark's
// real-time replayer, the same input the bridge's capture reads).
//
//	peer-publish -url ws://127.0.0.1:7880 -tokens FILE -input PROGRAM
//
// FILE holds one access token per line, one feed each. One JSON line per event goes to stdout
// ({"event":"live","feed":i} once a feed's track is published, {"event":"error",...}). The
// program runs until its standard input ends or it gets SIGTERM/SIGINT, then leaves every room.
package main

import (
	"bufio"
	"encoding/json"
	"flag"
	"fmt"
	"io"
	"os"
	"os/exec"
	"os/signal"
	"strings"
	"sync"
	"syscall"
	"time"

	"github.com/go-logr/logr"
	"github.com/livekit/protocol/livekit"
	protoLogger "github.com/livekit/protocol/logger"
	lksdk "github.com/livekit/server-sdk-go/v2"
	"github.com/pion/webrtc/v4"
)

var outMu sync.Mutex

func emit(v map[string]any) {
	b, _ := json.Marshal(v)
	outMu.Lock()
	defer outMu.Unlock()
	os.Stdout.Write(append(b, '\n'))
}

// feed joins one room and publishes the stream of one run of input.
type feed struct {
	room  *lksdk.Room
	input *exec.Cmd
}

func publish(i int, url, token, input string) (*feed, error) {
	room, err := lksdk.ConnectToRoomWithToken(url, token, lksdk.NewRoomCallback(),
		lksdk.WithAutoSubscribe(false))
	if err != nil {
		return nil, fmt.Errorf("join: %w", err)
	}
	f := &feed{room: room, input: exec.Command(input)}
	f.input.Stderr = os.Stderr
	stream, err := f.input.StdoutPipe()
	if err == nil {
		err = f.input.Start()
	}
	if err != nil {
		room.Disconnect()
		return nil, fmt.Errorf("input: %w", err)
	}
	track, err := lksdk.NewLocalReaderTrack(stream, webrtc.MimeTypeOpus,
		lksdk.ReaderTrackWithFrameDuration(20*time.Millisecond))
	if err == nil {
		_, err = room.LocalParticipant.PublishTrack(track, &lksdk.TrackPublicationOptions{
			Name:   fmt.Sprintf("Feed %d", i),
			Source: livekit.TrackSource_MICROPHONE,
		})
	}
	if err != nil {
		f.stop()
		return nil, fmt.Errorf("publish: %w", err)
	}
	return f, nil
}

func (f *feed) stop() {
	f.room.Disconnect()
	if f.input.Process != nil {
		_ = f.input.Process.Kill()
		_ = f.input.Wait()
	}
}

func main() {
	url := flag.String("url", "ws://127.0.0.1:7880", "the media server")
	tokens := flag.String("tokens", "", "file with one access token per line, one feed each")
	input := flag.String("input", "", "program whose standard output is a feed's Ogg/Opus stream")
	flag.Parse()
	lksdk.SetLogger(protoLogger.LogRLogger(logr.Discard()))
	raw, err := os.ReadFile(*tokens)
	if err != nil || *input == "" {
		fmt.Fprintln(os.Stderr, "usage: peer-publish -url URL -tokens FILE -input PROGRAM")
		os.Exit(2)
	}
	var list []string
	for _, t := range strings.Split(string(raw), "\n") {
		if t = strings.TrimSpace(t); t != "" {
			list = append(list, t)
		}
	}

	var mu sync.Mutex
	var feeds []*feed
	var wg sync.WaitGroup
	for i, t := range list {
		wg.Add(1)
		go func() {
			defer wg.Done()
			f, err := publish(i, *url, t, *input)
			if err != nil {
				emit(map[string]any{"event": "error", "feed": i, "error": err.Error()})
				return
			}
			mu.Lock()
			feeds = append(feeds, f)
			mu.Unlock()
			emit(map[string]any{"event": "live", "feed": i})
		}()
	}

	done := make(chan struct{})
	go func() {
		_, _ = io.Copy(io.Discard, bufio.NewReader(os.Stdin))
		close(done)
	}()
	sig := make(chan os.Signal, 1)
	signal.Notify(sig, syscall.SIGTERM, syscall.SIGINT)
	select {
	case <-done:
	case <-sig:
	}
	wg.Wait()
	for _, f := range feeds {
		f.stop()
	}
}
