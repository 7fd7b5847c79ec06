// goload: the Go callers of the load tests, standard library only.
//
//	goload mix -addr A -clients N -calls M -ids FILE
//	    N clients, each on its own connection, share M calls of the three
//	    methods in turn; the telemetry documents are parsed and the
//	    YAVService of every delivered record is appended to FILE, one a line.
//	    Prints {"ok":n,"failed":[...]} as JSON.
//	goload collect -addr A -ids FILE     one collection, ids as above
package main

import (
	"encoding/json"
	"errors"
	"flag"
	"fmt"
	"net/rpc"
	"os"
	"sync"
	"sync/atomic"
)

type ErrorCodeT string

type RPCResp struct {
	Err              bool
	HttpErrorCode    ErrorCodeT
	HttpOrigErr      error
	HttpErrorMessage string
	HttpRespCode     int64
	JsonBytes        []byte
}

type GetHealthReq struct{ RunID uint64 }
type OptInReq struct{ OptInInfo string }
type AgtSpecInfo struct{ AgtPort string }
type AgtPobInfo struct{ Asi AgtSpecInfo }

type document struct {
	ServerGUID string
	Timestamp  string
	Telemetry  []struct {
		ServiceTelemetryInfo struct{ YAVService string }
	}
}

func die(err error) {
	fmt.Fprintln(os.Stderr, "goload:", err)
	os.Exit(1)
}

// ids of one collection reply, or an error saying what was wrong with it.
func delivered(r *RPCResp) ([]string, error) {
	if r.Err || r.HttpRespCode != 200 {
		return nil, fmt.Errorf("collection answered %d %s %s", r.HttpRespCode, r.HttpErrorCode, r.HttpErrorMessage)
	}
	if r.JsonBytes == nil {
		return nil, nil // empty spool
	}
	var d document
	if err := json.Unmarshal(r.JsonBytes, &d); err != nil {
		return nil, fmt.Errorf("document does not parse: %v", err)
	}
	var ids []string
	for _, t := range d.Telemetry {
		ids = append(ids, t.ServiceTelemetryInfo.YAVService)
	}
	return ids, nil
}

type sink struct {
	mu     sync.Mutex
	f      *os.File
	ok     int
	failed []string
}

func (s *sink) record(ids []string, err error) {
	s.mu.Lock()
	defer s.mu.Unlock()
	if err != nil {
		if len(s.failed) < 20 {
			s.failed = append(s.failed, err.Error())
		}
		return
	}
	s.ok++
	for _, id := range ids {
		fmt.Fprintln(s.f, id)
	}
}

func call(c *rpc.Client, n int) ([]string, error) {
	var r RPCResp
	switch n % 3 {
	case 0:
		if err := c.Call("Handler.GetTelemetryHandler", GetHealthReq{RunID: uint64(n)}, &r); err != nil {
			return nil, err
		}
		return delivered(&r)
	case 1:
		v := "true"
		if n%2 == 0 {
			v = "false"
		}
		if err := c.Call("Handler.TelemetryOptInHandler", OptInReq{OptInInfo: v}, &r); err != nil {
			return nil, err
		}
		if r.Err || r.HttpRespCode != 200 {
			return nil, fmt.Errorf("opt-in answered %d %s", r.HttpRespCode, r.HttpErrorMessage)
		}
	default:
		port := "8443"
		if n%2 == 0 {
			port = "9443"
		}
		if err := c.Call("Handler.UpdateAgentConfig", AgtPobInfo{Asi: AgtSpecInfo{AgtPort: port}}, &r); err != nil {
			return nil, err
		}
	}
	return nil, nil
}

func main() {
	if len(os.Args) < 2 {
		die(errors.New("mode?"))
	}
	fs := flag.NewFlagSet(os.Args[1], flag.ExitOnError)
	addr := fs.String("addr", "", "")
	clients := fs.Int("clients", 64, "")
	calls := fs.Int("calls", 10000, "")
	idsPath := fs.String("ids", "", "")
	fs.Parse(os.Args[2:])
	f, err := os.OpenFile(*idsPath, os.O_CREATE|os.O_WRONLY|os.O_APPEND, 0644)
	if err != nil {
		die(err)
	}
	defer f.Close()
	s := &sink{f: f, failed: []string{}}
	switch os.Args[1] {
	case "collect":
		*clients, *calls = 1, 1
	case "mix":
	default:
		die(errors.New("unknown mode " + os.Args[1]))
	}
	var next int64 = -1
	var wg sync.WaitGroup
	for i := 0; i < *clients; i++ {
		wg.Add(1)
		go func() {
			defer wg.Done()
			c, err := rpc.DialHTTP("tcp", *addr)
			if err != nil {
				s.record(nil, err)
				return
			}
			defer c.Close()
			for {
				n := int(atomic.AddInt64(&next, 1))
				if n >= *calls {
					return
				}
				s.record(call(c, n))
			}
		}()
	}
	wg.Wait()
	out, _ := json.Marshal(map[string]any{"ok": s.ok, "failed": s.failed})
	fmt.Println(string(out))
}
